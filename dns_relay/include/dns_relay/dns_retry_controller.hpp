#pragma once
// Which servers each attempt of one request queries at once, and for how
// long: a fixed five-attempt plan shaped by the number of servers, or a
// configured plan. An attempt without servers or with time-out 0 ends the
// sequence.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace dns_relay {

struct RetryAttempt {
  std::vector<boost::asio::ip::address> servers;
  std::chrono::milliseconds timeout{0};
};

class DnsRetryController {
 public:
  struct DnsRetryControllerConfig {
    bool use_all_servers_on_retry = false;
    std::vector<std::chrono::milliseconds> attempt_timeouts;
  };

  virtual ~DnsRetryController() = default;
  virtual RetryAttempt NextAttempt() = 0;

  // A configured controller when `config` is present (even for no servers);
  // otherwise the fixed plan for the number of servers, null for none.
  static std::unique_ptr<DnsRetryController> Create(std::vector<boost::asio::ip::address> servers,
                                                    const std::optional<DnsRetryControllerConfig>& config);
};

namespace impl {

class ConfigController final : public DnsRetryController {
 public:
  ConfigController(std::vector<boost::asio::ip::address> servers, bool use_all_servers_on_retry,
                   std::vector<std::chrono::milliseconds> attempt_timeouts)
      : servers(std::move(servers)),
        use_all_servers_on_retry(use_all_servers_on_retry),
        attempt_timeouts(std::move(attempt_timeouts)) {}
  RetryAttempt NextAttempt() override;

  std::vector<boost::asio::ip::address> servers;
  bool use_all_servers_on_retry;
  std::vector<std::chrono::milliseconds> attempt_timeouts;
  int32_t attempt = 0;
};

class WinDnsRetryController : public DnsRetryController {
 public:
  explicit WinDnsRetryController(std::vector<boost::asio::ip::address> servers) : servers(std::move(servers)) {}

  std::vector<boost::asio::ip::address> servers;
  int32_t attempt = 0;

 protected:
  static std::chrono::milliseconds timeoutOf(int32_t attempt);
  // Attempt `a` of the plan with the servers at `positions` (or all of
  // them); advances the count. Empty after the fifth attempt.
  RetryAttempt take(int32_t a, std::initializer_list<size_t> positions, bool all);
};

class WinSingleServerController final : public WinDnsRetryController {
 public:
  using WinDnsRetryController::WinDnsRetryController;
  RetryAttempt NextAttempt() override;
};

class WinTwoServerController final : public WinDnsRetryController {
 public:
  using WinDnsRetryController::WinDnsRetryController;
  RetryAttempt NextAttempt() override;
};

class WinMultiServerController final : public WinDnsRetryController {
 public:
  using WinDnsRetryController::WinDnsRetryController;
  RetryAttempt NextAttempt() override;
};

std::unique_ptr<DnsRetryController> WinDnsRetryControllerCreate(std::vector<boost::asio::ip::address> servers);

}  // namespace impl
}  // namespace dns_relay
