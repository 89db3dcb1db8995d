#pragma once
// A forwarder handle against scripted upstreams on loopback (one port for
// all), outcomes collected per forward, and the engine's log lines caught
// through the process-wide callback.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_relay/dns_forwarder.hpp"
#include "dns_upstream/upstream.hpp"

namespace dns_relay::testing {

// One forward's outcomes, as the completion saw them.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<DnsForwardResult> results;
  std::vector<std::thread::id> threads;

  static void completion(void* context, const DnsForwardResult* r) {
    auto* o = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->results.push_back(*r);
    o->threads.push_back(std::this_thread::get_id());
    o->cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return !results.empty(); });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
  DnsForwardResult first() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.front();
  }
};

// Engine log lines through the process-wide callback.
class LogCatcher {
 public:
  LogCatcher() {
    dns_relay_set_log_threshold(0);
    dns_relay_set_log_callback(&LogCatcher::callback, this);
  }
  ~LogCatcher() { dns_relay_clear_log_callback(); }
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }

 private:
  static void callback(int32_t level, const char* fn, int32_t line, const char* msg, void* ctx) {
    auto* self = static_cast<LogCatcher*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::to_string(level) + " " + (fn ? fn : "") + ":" + std::to_string(line) + " " + msg);
    self->cv_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::unique_ptr<zavo::dnsupstream::Upstream> makeUpstream(const std::string& address, uint16_t port,
                                                                 uint8_t tag = 1, const std::string& defaults = {}) {
  zavo::dnsupstream::Options o;
  o.addresses = {address};
  o.port = port;
  o.tag = tag;
  o.defaults = defaults;
  return std::make_unique<zavo::dnsupstream::Upstream>(o);
}

inline DnsForwarderConfig loopConfig(std::vector<DnsServerBinding> bindings, uint32_t timeoutMs = 1000,
                                     uint32_t retryCount = 0) {
  DnsForwarderConfig c;
  c.defaultBindings = std::move(bindings);
  c.timeoutMs = timeoutMs;
  c.retryCount = retryCount;
  return c;
}

// Waits, bounded, for `done`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace dns_relay::testing
