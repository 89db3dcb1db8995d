#pragma once
// ConnectionStore: the client's one current ConnectionState behind one lock.
// Every change is a read-modify-publish step under that lock, so concurrent
// writers never lose each other's changes, and the new value reaches the
// subscribers on the writer's thread, in write order, while the lock is held.
//
// The lock is not recursive: a subscriber must hop to a queue of its own
// before it reads or writes the store again, and a mutation handed to
// update() must not call back into the store. In debug builds such a
// re-entry aborts with a message naming the store instead of deadlocking.
#include <ZavoClientCore/ConnectionState.hpp>
#include <ZavoSharedUtils/Result.hpp>
#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/clock.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zavo {

class ConnectionStore {
 public:
  using Mutation = std::function<void(ConnectionState&)>;

  // `clock` stamps connectingStartTime.
  explicit ConnectionStore(ConnectionState initialState = ConnectionState::initial(),
                           std::shared_ptr<dispatch::WallClock> clock = dispatch::systemWallClock());
  ConnectionStore(const ConnectionStore&) = delete;
  ConnectionStore& operator=(const ConnectionStore&) = delete;

  // A locked copy of the current state.
  ConnectionState state() const;
  // States with consecutive duplicates removed; the current state first.
  combine::Publisher<ConnectionState> statePublisher() const;

  void update(const Mutation& mutation);
  // Raw platform status (0...5; anything else is invalid).
  void updateVPNStatus(std::int64_t rawStatus);
  void updateTunnelPhase(TunnelPhase phase);
  void updateMode(OverrideMode mode);
  void applyRecoveredTunnelState(TunnelPhase phase, bool isInOfficeMode);

  bool isTunnelOperational() const;

  // Fire once when their flag turns true, and once at subscription when it
  // already is.
  combine::Publisher<Void> tunnelEstablishedPublisher() const;
  combine::Publisher<Void> tunnelOperationalPublisher() const;
  // vpnStatus disconnected and mode not bypassed.
  combine::Publisher<Void> vpnDisconnectedPublisher() const;

 private:
  class Critical;  // holds the lock, notes the owning thread for the debug check
  combine::Publisher<Void> edgePublisher(bool (*flag)(const ConnectionState&)) const;
  void mutate(const Mutation& mutation);

  std::shared_ptr<dispatch::WallClock> clock_;
  mutable std::mutex lock_;
  mutable std::atomic<std::thread::id> owner_{};
  combine::CurrentValueSubject<ConnectionState> stateSubject_;
  combine::Publisher<ConnectionState> distinct_;
};

}  // namespace zavo
