#include "zavo/netext/settings_applier.hpp"

#include "zavo/netext/proxy_file.hpp"
#include "zavo/sysconfig/path_monitor.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zavo::netext {

SettingsApplier::SettingsApplier(Options options) : options_(std::move(options)), routes_(options_.routes) {
  if (options_.proxyFile.empty()) options_.proxyFile = tunnelProxyFilePath();
}

SettingsApplier::~SettingsApplier() {
  if (monitor_) monitor_->cancel();
}

std::optional<NEPacketTunnelNetworkSettings> SettingsApplier::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::size_t SettingsApplier::netlinkMessagesSent() const {
  std::lock_guard lock(mutex_);
  return routes_.messagesSent();
}

int SettingsApplier::setTunnelNetworkSettings(const std::optional<NEPacketTunnelNetworkSettings>& settings,
                                              std::string* detail) {
  std::lock_guard lock(mutex_);
  return applyLocked(settings, detail);
}

namespace {

int applyDns(DnsBackend* dns, const std::optional<NEPacketTunnelNetworkSettings>& s, int ifindex,
             std::string* detail) {
  if (!dns) return 0;
  if (s && s->dnsSettings) return dns->apply(DnsClaim::tunnel, *s->dnsSettings, ifindex, detail);
  return dns->release(DnsClaim::tunnel, ifindex, detail);
}

int applyProxy(const std::filesystem::path& file, const std::optional<NEPacketTunnelNetworkSettings>& s) {
  if (s && s->proxySettings) return writeProxyFile(*s->proxySettings, file);
  return removeProxyFile(file);
}

}  // namespace

int SettingsApplier::applyLocked(const std::optional<NEPacketTunnelNetworkSettings>& settings, std::string* detail) {
  if (settings == current_ && (settings || routes_.applied().routes.empty())) return 0;

  if (!settings) {
    // Reset: every part is withdrawn even when one of them fails.
    int first = routes_.reset(detail);
    std::string dnsDetail;
    if (const int e = applyDns(options_.dns.get(), std::nullopt, options_.tunIndex, &dnsDetail)) {
      spdlog::error("tunnel settings reset: DNS: {}", dnsDetail);
      if (!first) first = e, detail ? void(*detail = dnsDetail) : void();
    }
    if (const int e = applyProxy(options_.proxyFile, std::nullopt)) {
      spdlog::error("tunnel settings reset: proxy file: {}", std::strerror(e));
      if (!first) first = e;
    }
    // Whatever failed, nothing may count as in force any more: the next
    // request applies everything it needs afresh.
    current_.reset();
    if (!first && options_.onApplied) options_.onApplied("reset");
    return first;
  }

  path_ = currentPhysicalPath();
  KernelState target;
  try {
    target = kernelStateFor(*settings, options_.tunIndex, path_);
  } catch (const std::invalid_argument& e) {
    if (detail) *detail = std::string("invalid tunnel settings: ") + e.what();
    spdlog::error("tunnel settings refused: {}", e.what());
    return EINVAL;
  }
  const KernelState before = routes_.applied();
  if (const int e = routes_.apply(target, detail)) return e;

  const bool dnsChanged = !current_ || current_->dnsSettings != settings->dnsSettings;
  if (dnsChanged) {
    if (const int e = applyDns(options_.dns.get(), settings, options_.tunIndex, detail)) {
      // A backend may have taken part of it (resolved: one call of three).
      applyDns(options_.dns.get(), current_, options_.tunIndex, nullptr);
      routes_.apply(before);
      return e;
    }
  }
  const bool proxyChanged = !current_ || current_->proxySettings != settings->proxySettings;
  if (proxyChanged) {
    if (const int e = applyProxy(options_.proxyFile, settings)) {
      if (detail) *detail = std::string("proxy file: ") + std::strerror(e);
      if (dnsChanged) applyDns(options_.dns.get(), current_, options_.tunIndex, nullptr);
      routes_.apply(before);
      return e;
    }
  }
  current_ = settings;
  if (options_.onApplied) options_.onApplied(describe(*settings));
  return 0;
}

int SettingsApplier::physicalPathChanged() {
  std::lock_guard lock(mutex_);
  auto path = currentPhysicalPath();
  if (path == path_) return 0;
  path_ = std::move(path);
  if (!current_) return 0;
  KernelState target;
  try {
    target = kernelStateFor(*current_, options_.tunIndex, path_);
  } catch (const std::invalid_argument&) {
    return EINVAL;  // cannot happen: these settings were accepted before
  }
  std::string detail;
  const int e = routes_.apply(target, &detail);
  if (e) {
    spdlog::error("tunnel settings: routes for the new physical path refused: {}", detail);
  } else {
    spdlog::info("tunnel settings: routes follow the physical path ({})",
                 path_ ? path_->interfaceName : std::string("none"));
  }
  return e;
}

void SettingsApplier::startFollowingPath() {
  std::lock_guard lock(mutex_);
  if (monitor_) return;
  monitor_ = std::make_unique<sysconfig::PathMonitor>();
  monitor_->start([this](const sysconfig::Path&) { physicalPathChanged(); }, "TunnelPathFollow");
}

}  // namespace zavo::netext
