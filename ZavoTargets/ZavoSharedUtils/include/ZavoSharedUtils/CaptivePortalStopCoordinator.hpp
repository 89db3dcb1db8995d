#pragma once
// CaptivePortalStopCoordinator: serialises captive-portal work with stop
// requests. Work runs under the coordinator's lock only while no stop is
// requested; the stop itself runs under the same lock, so it waits for work
// under way and no work starts after it.
//
// Lock order: the coordinator's lock, then the sleep gate's (held only to
// read its state); nothing takes them the other way round. Closures run on
// the caller's thread with the coordinator's lock held and must not call the
// same coordinator again (such a call throws std::logic_error instead of
// deadlocking).
#include <ZavoSharedUtils/ConnectionSleepGate.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zavo {

enum class CaptivePortalCheckOutcome { notChecked, notDetected, loggedIn, loginPending, interrupted };

// Whether further candidate attempts may follow a check with this outcome.
bool permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome outcome);

class CaptivePortalStopCoordinator {
 public:
  enum class WakeContinuationResult { performed, sleeping, stopped };

  CaptivePortalStopCoordinator() = default;
  CaptivePortalStopCoordinator(const CaptivePortalStopCoordinator&) = delete;
  CaptivePortalStopCoordinator& operator=(const CaptivePortalStopCoordinator&) = delete;

  void beginNewTunnel();
  void requestStop(const std::function<void()>& closure);
  bool performUnlessStopped(const std::function<void()>& closure);
  WakeContinuationResult performAfterWakeIfCurrent(ConnectionSleepGate& gate, const std::function<void()>& operation);

 private:
  class Hold;

  std::mutex lock_;
  std::atomic<std::thread::id> owner_{};
  bool stopRequested_ = false;
};

}  // namespace zavo
