#pragma once
// The DNS relay engine as the relay extension sees it: configure, start,
// stop, and asynchronous forwards that each end with exactly one outcome
// (a response, an error or the cancellation), delivered to a completion.
//
// Completions run on the submitting thread (refusals), an engine thread, the
// cancelling thread, or the thread calling stop() while the forwarder's lock
// is held: a completion only hands its outcome off and never calls back into
// the forwarder (debug builds abort when a control call comes back in).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "dns_relay/dns_forwarder.hpp"

namespace zavo {

struct DnsServerBinding {
  DnsServerBinding(std::string dnsServer, std::string bindInterface)
      : dnsServer(std::move(dnsServer)), bindInterface(std::move(bindInterface)) {}
  // "(dnsServer: <server>, bindInterface: <address or <unspecified>>)"
  std::string description() const;
  bool operator==(const DnsServerBinding&) const = default;

  std::string dnsServer;
  std::string bindInterface;  // empty: unspecified
};

class DnsForwarderConfiguration {
 public:
  DnsForwarderConfiguration(std::vector<DnsServerBinding> defaultBindings, std::vector<DnsServerBinding> matchBindings,
                            std::vector<std::string> matchDomainSuffixes, uint32_t timeoutMs, uint32_t retryCount,
                            bool useAllServersOnRetry, bool retryWildcardBindOnAddressUnavailable,
                            bool provideRetryPolicy);
  // Every server text becomes a binding with an empty bindInterface.
  DnsForwarderConfiguration(std::vector<std::string> defaultServers, std::vector<std::string> matchServers,
                            std::vector<std::string> matchDomainSuffixes, uint32_t timeoutMs, uint32_t retryCount,
                            bool useAllServersOnRetry, bool retryWildcardBindOnAddressUnavailable,
                            bool provideRetryPolicy);

  std::vector<std::string> defaultServers() const;
  void setDefaultServers(const std::vector<std::string>& servers);
  std::vector<std::string> matchServers() const;
  void setMatchServers(const std::vector<std::string>& servers);

  std::vector<DnsServerBinding> defaultBindings;
  std::vector<DnsServerBinding> matchBindings;
  std::vector<std::string> matchDomainSuffixes;
  uint32_t timeoutMs;
  uint32_t retryCount;
  bool useAllServersOnRetry;
  bool retryWildcardBindOnAddressUnavailable;
  bool provideRetryPolicy;
};

struct DnsForwardResponse {
  std::vector<uint8_t> data;
  std::string serverUsed;
};

class DnsForwarderError {
 public:
  enum class Kind { networkError, notRunning, timeout, noServersConfigured };

  static DnsForwarderError networkError(int32_t code, std::string message) {
    return DnsForwarderError(Kind::networkError, code, std::move(message));
  }
  static DnsForwarderError notRunning() { return DnsForwarderError(Kind::notRunning, 0, {}); }
  static DnsForwarderError timeout() { return DnsForwarderError(Kind::timeout, 0, {}); }
  static DnsForwarderError noServersConfigured() { return DnsForwarderError(Kind::noServersConfigured, 0, {}); }

  Kind kind() const { return kind_; }
  int32_t code() const { return code_; }  // networkError only
  const std::string& message() const { return message_; }
  std::string errorDescription() const;

 private:
  DnsForwarderError(Kind kind, int32_t code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int32_t code_;
  std::string message_;
};

// The cancellation outcome: its own kind, not a DnsForwarderError.
struct DnsForwardCancelled {};

using DnsForwardOutcome = std::variant<DnsForwardResponse, DnsForwarderError, DnsForwardCancelled>;
using DnsForwardCompletion = std::function<void(DnsForwardOutcome)>;

// The caller's side of cancelling one forward. Make one before the forward
// (a cancellation already requested then fails the forward at once) or keep
// the one a forward returns; cancel() may come from any thread at any time,
// and the caller gets the cancellation outcome at once unless another
// outcome came first.
class DnsForwardCancellation {
 public:
  DnsForwardCancellation();
  void cancel() const;
  bool isCancelled() const;

 private:
  friend class DnsForwarder;
  struct State;
  // Runs `handler` now when cancelled already, else on the first cancel().
  void onCancel(std::function<void()> handler) const;
  std::shared_ptr<State> state_;
};

class DnsForwarder {
 public:
  // `logger` stands for the extension's logging framework: its level filters
  // the engine's lines, error lines are written and flushed at once (past the
  // queue of an asynchronous logger), others follow the logger's mode.
  // `engines` > 1 runs that many engine threads, queries spread by DNS id.
  explicit DnsForwarder(std::shared_ptr<spdlog::logger> logger, size_t engines = 1);
  ~DnsForwarder();
  DnsForwarder(const DnsForwarder&) = delete;
  DnsForwarder& operator=(const DnsForwarder&) = delete;

  bool isRunning() const;
  void start();
  void stop();
  void configure(const DnsForwarderConfiguration& configuration);

  DnsForwardCancellation forwardUDP(std::span<const uint8_t> query, DnsForwardCompletion completion,
                                    DnsForwardCancellation cancellation = DnsForwardCancellation());
  DnsForwardCancellation forwardTCP(std::span<const uint8_t> query, DnsForwardCompletion completion,
                                    DnsForwardCancellation cancellation = DnsForwardCancellation());
  // The same with the bytes as a pointer and a length (a null pointer with a
  // non-zero length is refused).
  DnsForwardCancellation forwardUDP(const uint8_t* data, size_t length, DnsForwardCompletion completion,
                                    DnsForwardCancellation cancellation = DnsForwardCancellation());
  DnsForwardCancellation forwardTCP(const uint8_t* data, size_t length, DnsForwardCompletion completion,
                                    DnsForwardCancellation cancellation = DnsForwardCancellation());

  // A share of the engine, for tests and test networks (upstream port hook).
  dns_relay::DnsForwarderHandle handleForTesting() const;

  // The process-wide log bridge the forwarder installs; public for tests.
  static void dnsRelayLogCallback(int32_t level, const char* function, int32_t line, const char* message,
                                  void* context);

  struct Core;

 private:
  DnsForwardCancellation submitForward(const uint8_t* data, size_t length, DnsForwardCompletion completion,
                                       DnsForwardCancellation cancellation, bool tcp);
  void syncLogThreshold() const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace zavo
