#include "dns_relay/bridge_logger.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "dns_relay/dns_forwarder.hpp"

namespace {

struct LogSlot {
  std::mutex mutex;
  dns_relay_log_callback_t callback = nullptr;
  void* context = nullptr;
};

LogSlot& slot() {
  static LogSlot s;
  return s;
}

std::atomic<int32_t> g_threshold{0};

}  // namespace

extern "C" void dns_relay_set_log_callback(dns_relay_log_callback_t callback, void* context) {
  LogSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.callback = callback;
  s.context = context;
}

extern "C" void dns_relay_clear_log_callback(void) {
  LogSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.callback = nullptr;
  s.context = nullptr;
}

extern "C" void dns_relay_set_log_threshold(int32_t level) { g_threshold.store(level, std::memory_order_relaxed); }

namespace dns_relay {

bool BridgeLogger::wants(zavo::rt::LogLevel level) const {
  return static_cast<int32_t>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void BridgeLogger::vlog(zavo::rt::LogLevel level, const char* func, int line, const char* fmt, va_list ap) {
  char small[256];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::vector<char> big;
  const char* message = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    message = big.data();
  }
  va_end(again);

  dns_relay_log_callback_t callback;
  void* context;
  {
    LogSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    callback = s.callback;
    context = s.context;
  }
  if (callback != nullptr) {
    callback(static_cast<int32_t>(level), func, line, message, context);
  } else {
    std::fprintf(stderr, "[dns-relay:%s:%d] %s\n", func ? func : "", line, message);
  }
}

}  // namespace dns_relay
