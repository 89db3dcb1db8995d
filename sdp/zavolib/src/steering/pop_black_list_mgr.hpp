// PoP black list manager: the list itself, the login-retry rule and the
// steering hooks. Every list operation runs under one mutex (login results
// arrive on the host's thread while steering calls its hooks from the
// connecting thread); the mutex is never held across the cancellable wait.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "zavolib/pop_black_list.h"
#include "steering/steering_hooks.hpp"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

// One black-listed PoP.
struct BlackListPop {
  sockaddr_storage addr{};
  int64_t addedUs = 0;  // wall clock, microseconds since 1970
  bool nat64 = false;   // IPv6 synthesized from IPv4 under the NAT64 state of the time

  std::optional<uint32_t> ipv4() const;
  bool isEqual(const sockaddr_storage& other, const nat64_args& n) const;
};

class PopBlackListMgr : public std::enable_shared_from_this<PopBlackListMgr> {
 public:
  static constexpr size_t kMaxEntries = 3;
  static constexpr int64_t kEntryLifetimeUs = 1200000000;  // 20 minutes
  static constexpr int64_t kConnectPauseUs = 60000000;     // 60 s
  static constexpr int64_t kLoginRetryWaitMs = 3000;
  static constexpr uint64_t kMaxLoginRetries = 3;

  // Microseconds since 1970; tests pass a fake clock.
  using Clock = std::function<int64_t()>;
  static int64_t wallClockUs();

  explicit PopBlackListMgr(Clock clock = wallClockUs);

  // The login-retry rule (see pop_black_list.h).
  bool shouldRetryOnLoginAttemptFailed(int32_t error, uint64_t retryNum, const sockaddr_storage& pop,
                                       const nat64_args& nat64);
  void onLoginAttemptSucceeded(const sockaddr_storage& pop, const nat64_args& nat64);

  void addPopToBlackList(const sockaddr_storage& pop, const nat64_args& nat64);
  void removePopFromBlackList(const sockaddr_storage& pop, const nat64_args& nat64);

  // Steering hooks (forwarded by the callbacks object).
  void onAllocateCandidates(steering_candidate* candidates, uint32_t& count, uint32_t capacity);
  void onBuildCandidates(steering_candidate* candidates, uint32_t& count, uint32_t capacity, bool& allBlackListed);
  void onConnectToPop(const sockaddr_storage& pop, int error, const nat64_args& nat64);
  void onConnectSteeringCandidate(const steering_candidate& candidate, const WaitFunction& wait);
  void onConnectStaticSteering(const sockaddr_storage& pop, const nat64_args& nat64, const WaitFunction& wait);

  // Milliseconds to pause before connecting; none when the PoP is not listed
  // or the last black-listing is more than 60 s old.
  std::optional<uint64_t> waitTimeForStatic(const sockaddr_storage& pop, const nat64_args& nat64);
  std::optional<uint64_t> waitTimeForCandidate(const steering_candidate& candidate);

  // A copy of the list, oldest first.
  std::vector<BlackListPop> entries() const;
  std::shared_ptr<ISteeringCallbacks> callbacks();

  // The process-wide manager, none before init_pop_black_list_mgr; and its
  // steering hooks when the black list is enabled and a manager exists.
  static std::shared_ptr<PopBlackListMgr> instance();
  static std::shared_ptr<ISteeringCallbacks> getCallbacks();
  // init_pop_black_list_mgr with a chosen clock (tests).
  static void init(Clock clock);

 private:
  void updateListLocked(int64_t now);
  void addLocked(const sockaddr_storage& pop, const nat64_args& nat64, int64_t now);
  void removeLocked(const sockaddr_storage& pop, const nat64_args& nat64, const char* line);
  std::optional<uint64_t> waitFromNewestLocked(int64_t now) const;
  void wait(const char* func, std::optional<uint64_t> ms, const WaitFunction& fn);

  Clock clock_;
  mutable std::mutex mu_;
  std::list<BlackListPop> list_;  // oldest first
  // Address groups that candidates made from the list refer to. Kept apart
  // from the entries so that a PoP removed by another thread never leaves a
  // candidate pointing at freed memory; replaced at the next allocation.
  std::deque<SteeringTarget> targets_;
  std::deque<SteeringTarget> previousTargets_;
};

}  // namespace zavo::zavolib
