#include "dns_relay/dns_retry_controller.hpp"

namespace dns_relay {

using std::chrono::milliseconds;

std::unique_ptr<DnsRetryController> DnsRetryController::Create(
    std::vector<boost::asio::ip::address> servers, const std::optional<DnsRetryControllerConfig>& config) {
  if (config)
    return std::make_unique<impl::ConfigController>(std::move(servers), config->use_all_servers_on_retry,
                                                    config->attempt_timeouts);
  return impl::WinDnsRetryControllerCreate(std::move(servers));
}

namespace impl {

RetryAttempt ConfigController::NextAttempt() {
  const auto k = static_cast<int32_t>(attempt_timeouts.size());
  if (attempt >= k || servers.empty()) return {};
  RetryAttempt r;
  if (attempt == 0 || !use_all_servers_on_retry) {
    r.servers.push_back(servers[static_cast<size_t>(attempt) % servers.size()]);
  } else {
    r.servers = servers;
  }
  r.timeout = attempt_timeouts[static_cast<size_t>(attempt)];
  ++attempt;
  return r;
}

milliseconds WinDnsRetryController::timeoutOf(int32_t a) {
  static constexpr int64_t kPlan[] = {1000, 1000, 2000, 4000, 2000};
  return a >= 0 && a < 5 ? milliseconds(kPlan[a]) : milliseconds(0);
}

RetryAttempt WinDnsRetryController::take(int32_t a, std::initializer_list<size_t> positions, bool all) {
  ++attempt;
  RetryAttempt r;
  r.timeout = timeoutOf(a);
  if (r.timeout.count() == 0) return r;
  if (all) {
    r.servers = servers;
  } else {
    for (size_t p : positions) r.servers.push_back(servers[p]);
  }
  return r;
}

RetryAttempt WinSingleServerController::NextAttempt() { return take(attempt, {0}, false); }

RetryAttempt WinTwoServerController::NextAttempt() {
  const int32_t a = attempt;
  if (a == 0) return take(a, {0}, false);
  if (a <= 2) return take(a, {1}, false);
  return take(a, {0, 1}, false);
}

RetryAttempt WinMultiServerController::NextAttempt() {
  const int32_t a = attempt;
  if (a < 3) return take(a, {static_cast<size_t>(a)}, false);
  return take(a, {}, true);
}

std::unique_ptr<DnsRetryController> WinDnsRetryControllerCreate(std::vector<boost::asio::ip::address> servers) {
  switch (servers.size()) {
    case 0: return nullptr;
    case 1: return std::make_unique<WinSingleServerController>(std::move(servers));
    case 2: return std::make_unique<WinTwoServerController>(std::move(servers));
    default: return std::make_unique<WinMultiServerController>(std::move(servers));
  }
}

}  // namespace impl
}  // namespace dns_relay
