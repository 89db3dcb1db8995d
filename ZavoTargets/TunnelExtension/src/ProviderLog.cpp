#include "TunnelExtension/ProviderLog.hpp"

#include <ZavoSharedUtils/ConfidentialText.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <regex>

namespace zavo {

namespace {

std::atomic<std::uint32_t> gDynamicLevel{0xFFFFFFFFu};

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}
ProviderLog::Handler& handlerSlot() {
  static ProviderLog::Handler h;
  return h;
}

void handToSpdlog(const ProviderLogRecord& record) {
  auto logger = spdlog::default_logger();
  if (!logger) return;
  // spdlog keeps the position as C strings.
  const std::string file(record.file), function(record.function);
  const auto level = spdlogLevel(record.flag);
  spdlog::details::log_msg m(spdlog::source_loc{file.c_str(), record.line, function.c_str()}, logger->name(), level,
                             spdlog::string_view_t(record.formatted.data(), record.formatted.size()));
  for (auto& sink : logger->sinks()) {
    if (!sink->should_log(level)) continue;
    try {
      sink->log(m);
    } catch (const std::exception&) {
      // A sink that cannot write must not take the provider down.
    }
  }
}

}  // namespace

std::uint32_t ProviderLog::dynamicLevel() { return gDynamicLevel.load(std::memory_order_relaxed); }
void ProviderLog::setDynamicLevel(std::uint32_t level) { gDynamicLevel.store(level, std::memory_order_relaxed); }

ProviderLog::Handler ProviderLog::setHandler(Handler handler) {
  std::lock_guard lock(handlerMutex());
  return std::exchange(handlerSlot(), std::move(handler));
}

void ProviderLog::handOver(const ProviderLogRecord& record) {
  Handler handler;
  {
    std::lock_guard lock(handlerMutex());
    handler = handlerSlot();
  }
  if (handler)
    handler(record);
  else
    handToSpdlog(record);
}

void ProviderLog::flush() {
  if (auto logger = spdlog::default_logger()) logger->flush();
}

RedactedText redacted(std::string_view text) { return RedactedText{confidentialized(text)}; }

std::string oneLine(std::string_view text) {
  static const std::regex whitespace("[\\s\\t]+");
  return std::regex_replace(std::string(text), whitespace, " ");
}

std::string addressText(const void* pointer) {
  if (!pointer) return "nil";
  char buffer[2 + 2 * sizeof(void*) + 1];
  std::snprintf(buffer, sizeof buffer, "0x%016zx", reinterpret_cast<std::uintptr_t>(pointer));
  return buffer;
}

namespace providerlog_detail {
std::string realText(double value) { return fmt::format("{:.6f}", value); }
}  // namespace providerlog_detail

}  // namespace zavo
