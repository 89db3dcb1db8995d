#include "zavo/netext/session_cleanup.hpp"

#include <mutex>
#include <spdlog/spdlog.h>

namespace zavo::netext {

namespace {
std::mutex gMu;
SessionCleanup& hook() {
  static SessionCleanup h = defaultSessionCleanup;
  return h;
}
}  // namespace

std::string_view providerKindName(ProviderKind kind) {
  return kind == ProviderKind::packetTunnel ? "packet-tunnel" : "dns-proxy";
}

void defaultSessionCleanup(const SessionEnd& end) {
  spdlog::info("session cleanup: {} configuration {} pid {}{}: {} (nothing to undo until the settings applier exists)",
               providerKindName(end.kind), end.configurationId, end.pid, end.fromJournal ? " (journal)" : "",
               end.lastSettingsRecord ? "settings record present" : "no settings record");
}

void setSessionCleanup(SessionCleanup h) {
  std::lock_guard lk(gMu);
  hook() = h ? std::move(h) : SessionCleanup(defaultSessionCleanup);
}

void runSessionCleanup(const SessionEnd& end) {
  SessionCleanup h;
  {
    std::lock_guard lk(gMu);
    h = hook();
  }
  try {
    h(end);
  } catch (const std::exception& e) {
    spdlog::error("session cleanup failed for pid {}: {}", end.pid, e.what());
  }
}

}  // namespace zavo::netext
