#pragma once
// The engine's outer shell: a copyable handle over one or more engines, each
// an io_context run by one thread with its own query processor. Submitting a
// forward never blocks; every accepted forward ends with exactly one call of
// its completion (the first outcome wins). Engine log lines leave through one
// process-wide callback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns_relay/dns_query_processor.hpp"

namespace dns_relay {

struct DnsServerBinding {
  std::string dnsServer;
  std::string bindInterface;  // empty: unspecified
};

struct DnsForwarderConfig {
  std::vector<DnsServerBinding> defaultBindings;
  std::vector<DnsServerBinding> matchBindings;
  std::vector<std::string> matchDomainSuffixes;
  uint32_t timeoutMs = 5000;
  uint32_t retryCount = 2;
  bool useAllServersOnRetry = false;
  bool retryWildcardBindOnAddressUnavailable = false;
  bool provideRetryPolicy = true;
};

struct DnsForwardResult {
  std::vector<uint8_t> data;  // TCP answers without their length prefix; empty on every error
  int32_t errorCode = 0;
  std::string errorMessage;
  std::string serverUsed;  // never filled: the engine does not say which server answered
};

// Outcome codes and their texts.
inline constexpr int32_t kForwardOk = 0;
inline constexpr int32_t kForwardNotRunning = -1;
inline constexpr int32_t kForwardNoServers = -2;
inline constexpr int32_t kForwardTimedOut = -3;
inline constexpr int32_t kForwardInvalidQuery = -4;
inline constexpr int32_t kForwardProcessingError = -5;
inline constexpr int32_t kForwardCancelled = -6;

inline constexpr const char* kTextNotRunning = "Forwarder not running";
inline constexpr const char* kTextStopped = "Forwarder stopped";
inline constexpr const char* kTextNoServers = "No DNS servers configured";
inline constexpr const char* kTextTimedOut = "DNS query timed out waiting for response callback";
inline constexpr const char* kTextEmptyQuery = "Invalid query: null or empty payload";
inline constexpr const char* kTextShortQuery = "Invalid query: payload too short";
inline constexpr const char* kTextTcpTooLong = "TCP DNS payload exceeds RFC 1035 maximum";
inline constexpr const char* kTextUnknownException = "Unknown exception in DNS query processing";
inline constexpr const char* kTextCancelled = "DNS query cancelled";

// The result is valid only during the call; `context` is the submitter's.
using DnsForwardCompletionFn = void (*)(void* context, const DnsForwardResult* result);

// The completion time-out before any configuration: 5,000 ms × 3 + 500.
inline constexpr uint64_t kInitialCompletionTimeoutMs = 15500;

// Conversion of the facade's record into the processor's.
DnsRelayConfig toRelayConfig(const DnsForwarderConfig& config);
// Whether at least one binding can be used to send from.
bool hasUsableBinding(const DnsForwarderConfig& config);
// How long a forward may wait for the processor, from the moment it starts
// on the engine thread.
uint64_t completionTimeoutFor(const DnsForwarderConfig& config);

class DnsForwarderImpl;

class DnsForwarderHandle {
 public:
  // One engine, stopped and without usable servers.
  DnsForwarderHandle();
  // Several engines, each with its own processor and thread; a query goes to
  // the engine chosen by its DNS id, so one id's tracking stays on one thread.
  explicit DnsForwarderHandle(size_t engines);

  void start();
  // Ends every pending forward with "Forwarder stopped" before it returns.
  void stop();
  bool isRunning() const;
  void configure(const DnsForwarderConfig& config);

  // 0 when refused at once (the completion has then already run).
  uint64_t forwardUDPAsync(const uint8_t* query, size_t length, void* context, DnsForwardCompletionFn completion) const;
  uint64_t forwardTCPAsync(const uint8_t* query, size_t length, void* context, DnsForwardCompletionFn completion) const;
  void cancelForward(uint64_t id) const;

  size_t engineCount() const;
  uint64_t completionTimeoutMs() const;
  // True on one of this handle's engine threads.
  bool onEngineThread() const;

  // Test networks: servers listening on another port than 53, and an intake
  // step that may throw. Both reach the engines in order with later work.
  void setUpstreamPortForTesting(uint16_t port);
  void setIntakeHookForTesting(std::function<void()> hook);

 private:
  struct Engines;
  uint64_t forward(const uint8_t* query, size_t length, void* context, DnsForwardCompletionFn completion,
                   bool tcp) const;
  std::shared_ptr<Engines> engines_;
};

}  // namespace dns_relay

extern "C" {
typedef void (*dns_relay_log_callback_t)(int32_t level, const char* function, int32_t line, const char* message,
                                         void* context);
void dns_relay_set_log_callback(dns_relay_log_callback_t callback, void* context);
void dns_relay_clear_log_callback(void);
// Lines below `level` are dropped before they are formatted. 0 (the start)
// hands every line on; the receiver learns its own threshold and sets it here.
void dns_relay_set_log_threshold(int32_t level);
}
