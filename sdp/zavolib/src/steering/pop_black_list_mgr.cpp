// PoP black list manager and its flat interface.
#include "steering/pop_black_list_mgr.hpp"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/context.hpp"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace {

constexpr int32_t kRetryableErrors[] = {ERR_DTLS_SSL_ERROR, ERR_OS, ERR_SSO_COOKIE_EXPIRED, ERR_RECONNECT_RECEIVED};

struct AddrText {
  explicit AddrText(const sockaddr_storage& a) : port(get_port_host_order(&a)) { get_ip_string(&a, text, sizeof text); }
  char text[INET6_ADDRSTRLEN + 1]{};
  int port;
};

std::atomic<bool> g_enabled{false};
std::mutex g_instance_mu;
std::shared_ptr<PopBlackListMgr> g_instance;

// The hooks object handed to steering; it keeps its manager alive.
class SteeringCallbacks final : public ISteeringCallbacks {
 public:
  explicit SteeringCallbacks(std::shared_ptr<PopBlackListMgr> mgr) : mgr_(std::move(mgr)) {}
  void onAllocateCandidates(steering_candidate* c, uint32_t& count, uint32_t capacity) override {
    mgr_->onAllocateCandidates(c, count, capacity);
  }
  void onBuildCandidates(steering_candidate* c, uint32_t& count, uint32_t capacity, bool& all) override {
    mgr_->onBuildCandidates(c, count, capacity, all);
  }
  void onConnectToPop(const sockaddr_storage& pop, int error, const nat64_args& n) override {
    mgr_->onConnectToPop(pop, error, n);
  }
  void onConnectSteeringCandidate(const steering_candidate& c, const nat64_args&, const WaitFunction& w) override {
    mgr_->onConnectSteeringCandidate(c, w);
  }
  void onConnectStaticSteering(const sockaddr_storage& pop, const nat64_args& n, const WaitFunction& w) override {
    mgr_->onConnectStaticSteering(pop, n, w);
  }

 private:
  std::shared_ptr<PopBlackListMgr> mgr_;
};

}  // namespace

bool SteeringTarget::contains(uint32_t ip) const { return std::find(ips.begin(), ips.end(), ip) != ips.end(); }

std::vector<uint32_t> candidateAddresses(const steering_candidate& c) {
  if (c.target != nullptr) return c.target->ips;
  return {c.ip};
}

std::optional<uint32_t> BlackListPop::ipv4() const {
  if (addr.ss_family == AF_INET) return get_ipv4_addr(&addr);
  if (addr.ss_family == AF_INET6 && nat64) return get_ipv4_addr_from_ipv6(&addr);
  return std::nullopt;
}

bool BlackListPop::isEqual(const sockaddr_storage& other, const nat64_args& n) const {
  if (addr.ss_family == other.ss_family) {
    if (addr.ss_family == AF_INET6 && nat64 && is_ipv6_from_ipv4(&n, &other))
      return get_ipv4_addr_from_ipv6(&addr) == get_ipv4_addr_from_ipv6(&other);
    return are_addrs_equal(&addr, &other);
  }
  const bool otherSynth = other.ss_family == AF_INET6 && is_ipv6_from_ipv4(&n, &other);
  if (addr.ss_family == AF_INET && !otherSynth) return false;
  if (other.ss_family == AF_INET && !nat64) return false;
  const std::optional<uint32_t> mine = ipv4();
  if (!mine) return false;
  const uint32_t theirs = other.ss_family == AF_INET ? get_ipv4_addr(&other) : get_ipv4_addr_from_ipv6(&other);
  return *mine == theirs;
}

int64_t PopBlackListMgr::wallClockUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

PopBlackListMgr::PopBlackListMgr(Clock clock) : clock_(std::move(clock)) {}

std::vector<BlackListPop> PopBlackListMgr::entries() const {
  std::lock_guard lock(mu_);
  return {list_.begin(), list_.end()};
}

std::shared_ptr<ISteeringCallbacks> PopBlackListMgr::callbacks() {
  return std::make_shared<SteeringCallbacks>(shared_from_this());
}

void PopBlackListMgr::updateListLocked(int64_t now) {
  for (auto it = list_.begin(); it != list_.end();) {
    if (now - it->addedUs > kEntryLifetimeUs) {
      const AddrText a(it->addr);
      ZLOGF(black_list_mgr, 2, "updateList", "%s:%d is outdated", a.text, a.port);
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
}

void PopBlackListMgr::removeLocked(const sockaddr_storage& pop, const nat64_args& nat64, const char* line) {
  for (auto it = list_.begin(); it != list_.end();) {
    if (it->isEqual(pop, nat64)) {
      const AddrText a(it->addr);
      ZLOGF(black_list_mgr, 2, "removePopFromBlackList", "%s%s:%d", line, a.text, a.port);
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
}

void PopBlackListMgr::addLocked(const sockaddr_storage& pop, const nat64_args& nat64, int64_t now) {
  list_.remove_if([&](const BlackListPop& e) { return e.isEqual(pop, nat64); });
  BlackListPop e;
  e.addr = pop;
  e.addedUs = now;
  e.nat64 = pop.ss_family == AF_INET6 && is_ipv6_from_ipv4(&nat64, &pop);
  list_.push_back(e);
  const AddrText a(pop);
  ZLOGF(black_list_mgr, 3, "addPopToBlackList", "Added pop to the Black list%s:%d", a.text, a.port);
  if (list_.size() > kMaxEntries) {
    const AddrText o(list_.front().addr);
    ZLOGF(black_list_mgr, 2, "addPopToBlackList", "Black list reached the limit, will remove %s:%d", o.text, o.port);
    list_.pop_front();
  }
}

void PopBlackListMgr::addPopToBlackList(const sockaddr_storage& pop, const nat64_args& nat64) {
  std::lock_guard lock(mu_);
  addLocked(pop, nat64, clock_());
}

void PopBlackListMgr::removePopFromBlackList(const sockaddr_storage& pop, const nat64_args& nat64) {
  std::lock_guard lock(mu_);
  removeLocked(pop, nat64, "Will remove from the Black list");
}

bool PopBlackListMgr::shouldRetryOnLoginAttemptFailed(int32_t error, uint64_t retryNum, const sockaddr_storage& pop,
                                                      const nat64_args& nat64) {
  const bool retryable = std::find(std::begin(kRetryableErrors), std::end(kRetryableErrors), error) !=
                         std::end(kRetryableErrors);
  if (retryable && retryNum < kMaxLoginRetries) return true;
  std::lock_guard lock(mu_);
  const int64_t now = clock_();
  updateListLocked(now);
  addLocked(pop, nat64, now);
  return false;
}

void PopBlackListMgr::onLoginAttemptSucceeded(const sockaddr_storage& pop, const nat64_args& nat64) {
  std::lock_guard lock(mu_);
  updateListLocked(clock_());
  const AddrText a(pop);
  ZLOGF(black_list_mgr, 1, "onLoginAttemptSucceeded", "%s: will remove from the list%s:%d", "onLoginAttemptSucceeded",
        a.text, a.port);
  removeLocked(pop, nat64, "Will remove from the Black list");
}

void PopBlackListMgr::onConnectToPop(const sockaddr_storage& pop, int error, const nat64_args& nat64) {
  if (error == 0) return;
  std::lock_guard lock(mu_);
  removeLocked(pop, nat64, "Will remove from the Black list");
}

void PopBlackListMgr::onAllocateCandidates(steering_candidate* candidates, uint32_t& count, uint32_t capacity) {
  std::lock_guard lock(mu_);
  updateListLocked(clock_());
  if (list_.size() != kMaxEntries) return;
  ZLOGF(black_list_mgr, 2, "onAllocateCandidates", "Black list reached the limit, will create candidates from the black list");
  previousTargets_ = std::move(targets_);
  targets_.clear();
  std::vector<uint32_t> ips;
  for (const BlackListPop& e : list_) {
    if (ips.size() >= capacity) break;
    if (const auto ip = e.ipv4()) ips.push_back(*ip);
  }
  if (candidates != nullptr && count > 0) std::memset(candidates, 0, sizeof(steering_candidate) * count);
  for (size_t i = 0; i < ips.size(); ++i) {
    targets_.emplace_back().initSingleIp(ips[i]);
    candidates[i].ip = ips[i];
    candidates[i].target = &targets_.back();
  }
  count = static_cast<uint32_t>(ips.size());
}

void PopBlackListMgr::onBuildCandidates(steering_candidate* candidates, uint32_t& count, uint32_t /*capacity*/,
                                        bool& allBlackListed) {
  std::lock_guard lock(mu_);
  updateListLocked(clock_());
  if (count == 0 || candidates == nullptr) {
    ZLOGF(black_list_mgr, 3, "onBuildCandidates", "Recived 0 candidates");
    return;
  }
  if (list_.empty()) {
    ZLOGF(black_list_mgr, 2, "onBuildCandidates", "Black list is empty");
    return;
  }
  std::vector<uint32_t> listed;
  for (const BlackListPop& e : list_)
    if (const auto ip = e.ipv4()) listed.push_back(*ip);
  auto isListed = [&](const steering_candidate& c) {
    for (uint32_t ip : candidateAddresses(c))
      if (std::find(listed.begin(), listed.end(), ip) != listed.end()) return true;
    return false;
  };
  std::vector<steering_candidate> chosen;
  for (uint32_t i = 0; i < count; ++i)
    if (!isListed(candidates[i])) chosen.push_back(candidates[i]);
  if (chosen.size() == count) {
    ZLOGF(black_list_mgr, 1, "onBuildCandidates", "No candidates are in the Black List");
    return;
  }
  if (chosen.empty()) {
    ZLOGF(black_list_mgr, 2, "onBuildCandidates", "All candidates are in the Black List");
    allBlackListed = true;
    for (uint32_t ip : listed) {
      for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint32_t> addrs = candidateAddresses(candidates[i]);
        if (std::find(addrs.begin(), addrs.end(), ip) != addrs.end()) {
          chosen.push_back(candidates[i]);
          break;
        }
      }
    }
  }
  std::memset(candidates, 0, sizeof(steering_candidate) * count);
  std::copy(chosen.begin(), chosen.end(), candidates);
  count = static_cast<uint32_t>(chosen.size());
}

std::optional<uint64_t> PopBlackListMgr::waitFromNewestLocked(int64_t now) const {
  if (list_.empty()) return std::nullopt;
  const int64_t age = now - list_.back().addedUs;
  if (age > kConnectPauseUs) return std::nullopt;
  return static_cast<uint64_t>((kConnectPauseUs - age) / 1000);
}

std::optional<uint64_t> PopBlackListMgr::waitTimeForStatic(const sockaddr_storage& pop, const nat64_args& nat64) {
  std::lock_guard lock(mu_);
  const bool found = std::any_of(list_.begin(), list_.end(), [&](const BlackListPop& e) { return e.isEqual(pop, nat64); });
  if (!found) return std::nullopt;
  return waitFromNewestLocked(clock_());
}

std::optional<uint64_t> PopBlackListMgr::waitTimeForCandidate(const steering_candidate& candidate) {
  const std::vector<uint32_t> addrs = candidateAddresses(candidate);
  std::lock_guard lock(mu_);
  const bool found = std::any_of(list_.begin(), list_.end(), [&](const BlackListPop& e) {
    const auto ip = e.ipv4();
    return ip && std::find(addrs.begin(), addrs.end(), *ip) != addrs.end();
  });
  if (!found) return std::nullopt;
  return waitFromNewestLocked(clock_());
}

// Called without the list lock: the wait may last up to a minute and the
// host's login thread must be able to change the list meanwhile.
void PopBlackListMgr::wait(const char* func, std::optional<uint64_t> ms, const WaitFunction& fn) {
  if (!ms) return;
  ZLOGF(black_list_mgr, 2, func, "%s: will wait for %lld ms", func, static_cast<long long>(*ms));
  if (!fn(*ms)) ZLOGF(black_list_mgr, 1, func, "failed to wait on connect attempt");
}

void PopBlackListMgr::onConnectSteeringCandidate(const steering_candidate& candidate, const WaitFunction& fn) {
  if (!fn) {
    ZLOGF(black_list_mgr, 1, "waitOnConnectAttempt", "%s: no wait function", "waitOnConnectAttempt");
    return;
  }
  wait("waitOnConnectAttempt", waitTimeForCandidate(candidate), fn);
}

void PopBlackListMgr::onConnectStaticSteering(const sockaddr_storage& pop, const nat64_args& nat64,
                                              const WaitFunction& fn) {
  if (!fn) {
    ZLOGF(black_list_mgr, 1, "waitOnConnectAttempt", "%s: no wait function", "waitOnConnectAttempt");
    return;
  }
  wait("waitOnConnectAttempt", waitTimeForStatic(pop, nat64), fn);
}

std::shared_ptr<PopBlackListMgr> PopBlackListMgr::instance() {
  std::lock_guard lock(g_instance_mu);
  return g_instance;
}

std::shared_ptr<ISteeringCallbacks> PopBlackListMgr::getCallbacks() {
  if (!g_enabled.load()) return nullptr;
  auto mgr = instance();
  return mgr ? mgr->callbacks() : nullptr;
}

void PopBlackListMgr::init(Clock clock) {
  if (!g_enabled.load()) return;
  register_log_desc(&zavo_log_black_list_mgr);
  auto fresh = std::make_shared<PopBlackListMgr>(std::move(clock));
  std::lock_guard lock(g_instance_mu);
  g_instance = std::move(fresh);
}

}  // namespace zavo::zavolib

using zavo::zavolib::PopBlackListMgr;

extern "C" {

void enable_pop_black_list_mgr(bool flag) { zavo::zavolib::g_enabled.store(flag); }
bool is_pop_black_list_mgr_enabled(void) { return zavo::zavolib::g_enabled.load(); }
void init_pop_black_list_mgr(void) { PopBlackListMgr::init(PopBlackListMgr::wallClockUs); }

bool should_retry_on_login_attempt_failed(int32_t error, uint64_t retry_num, struct context* ctx) {
  auto mgr = PopBlackListMgr::instance();
  if (!mgr) return false;
  if (ctx == nullptr) return false;
  return mgr->shouldRetryOnLoginAttemptFailed(error, retry_num, ctx->pop_addr, ctx->nat64);
}

void on_login_attempt_succeeded(struct context* ctx) {
  auto mgr = PopBlackListMgr::instance();
  if (!mgr || ctx == nullptr) return;
  mgr->onLoginAttemptSucceeded(ctx->pop_addr, ctx->nat64);
}

int64_t ms_wait_on_login_retry(void) { return PopBlackListMgr::kLoginRetryWaitMs; }

}  // extern "C"
