#include "ZavoClientCore/ConnectionStore.hpp"

#include <cstdio>
#include <cstdlib>

#include "ClientLog.hpp"
#include "ZavoClientCore/PublisherOperators.hpp"

namespace zavo {

namespace {

#ifndef NDEBUG
void failReentry() {
  std::fputs(
      "ConnectionStore: read or written on the thread that is delivering its state (a subscriber must hop to its "
      "own queue first)\n",
      stderr);
  std::abort();
}
#endif

Date toDate(std::chrono::system_clock::time_point t) {
  return Date{std::chrono::duration<double>(t.time_since_epoch()).count()};
}

}  // namespace

class ConnectionStore::Critical {
 public:
  explicit Critical(const ConnectionStore& store) : store_(store) {
#ifndef NDEBUG
    if (store_.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) failReentry();
#endif
    store_.lock_.lock();
#ifndef NDEBUG
    store_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  ~Critical() {
#ifndef NDEBUG
    store_.owner_.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    store_.lock_.unlock();
  }
  Critical(const Critical&) = delete;
  Critical& operator=(const Critical&) = delete;

 private:
  const ConnectionStore& store_;
};

ConnectionStore::ConnectionStore(ConnectionState initialState, std::shared_ptr<dispatch::WallClock> clock)
    : clock_(clock ? std::move(clock) : dispatch::systemWallClock()),
      stateSubject_(std::move(initialState)),
      distinct_(stateSubject_.removeDuplicates()) {}

ConnectionState ConnectionStore::state() const {
  Critical critical(*this);
  return stateSubject_.value();
}

combine::Publisher<ConnectionState> ConnectionStore::statePublisher() const { return distinct_; }

void ConnectionStore::mutate(const Mutation& mutation) {
  Critical critical(*this);
  ConnectionState next = stateSubject_.value();
  mutation(next);
  stateSubject_.send(next);
}

void ConnectionStore::update(const Mutation& mutation) { mutate(mutation); }

void ConnectionStore::updateVPNStatus(std::int64_t raw) {
  const Date now = toDate(clock_->wallNow());
  mutate([raw, now](ConnectionState& s) {
    const bool wasBypassed = s.mode == OverrideMode::bypassed;
    s.connectingStartTime = raw == NEVPNStatusValue::connecting ? std::optional<Date>(now) : std::nullopt;
    if (raw != NEVPNStatusValue::connected) {
      s.connectionStartTime.reset();
      if (raw == NEVPNStatusValue::invalid || raw == NEVPNStatusValue::disconnected ||
          raw == NEVPNStatusValue::disconnecting)
        s.serverAddress.reset();
      if (raw == NEVPNStatusValue::connecting) s.errorMessage.reset();
      s.tunnelPhase = TunnelPhase::idle;
    }
    s.vpnStatus = vpnStatus(raw);
    if (raw != NEVPNStatusValue::connected && raw != NEVPNStatusValue::reasserting &&
        raw != NEVPNStatusValue::disconnecting && !wasBypassed)
      s.mode = OverrideMode::normal;
  });
}

void ConnectionStore::updateTunnelPhase(TunnelPhase phase) {
  mutate([phase](ConnectionState& s) {
    if (phase == TunnelPhase::operational) {
      s.tunnelPhase = TunnelPhase::operational;
      s.errorMessage.reset();
      return;
    }
    if (s.mode != OverrideMode::bypassed) s.mode = OverrideMode::normal;
    s.tunnelPhase = phase;
  });
}

void ConnectionStore::updateMode(OverrideMode mode) {
  mutate([mode](ConnectionState& s) {
    s.mode = mode;
    if (mode == OverrideMode::officeMode) {
      if (s.tunnelPhase == TunnelPhase::idle) s.tunnelPhase = TunnelPhase::established;
      s.errorMessage.reset();
    } else if (mode == OverrideMode::captivePortal) {
      s.errorMessage.reset();
    }
  });
}

void ConnectionStore::applyRecoveredTunnelState(TunnelPhase phase, bool isInOfficeMode) {
  mutate([phase, isInOfficeMode](ConnectionState& s) {
    s.tunnelPhase = phase;
    if (s.mode == OverrideMode::bypassed) {
      clientcore::logTagged(spdlog::level::info, "ConnectionStore", "applyRecoveredTunnelState",
                            "applyRecoveredTunnelState: preserving bypassed OverrideMode, tunnelPhase: " +
                                std::string(caseName(phase)));
    } else {
      s.mode = isInOfficeMode ? OverrideMode::officeMode : OverrideMode::normal;
    }
    if (isInOfficeMode || phase == TunnelPhase::operational) s.errorMessage.reset();
  });
}

bool ConnectionStore::isTunnelOperational() const { return state().isTunnelOperational(); }

combine::Publisher<Void> ConnectionStore::edgePublisher(bool (*flag)(const ConnectionState&)) const {
  auto flags = distinct_.map([flag](const ConnectionState& s) { return flag(s); }).removeDuplicates();
  return publishers::filter(flags, [](bool on) { return on; }).map([](bool) { return Void{}; });
}

combine::Publisher<Void> ConnectionStore::tunnelEstablishedPublisher() const {
  return edgePublisher([](const ConnectionState& s) { return s.isTunnelEstablished(); });
}

combine::Publisher<Void> ConnectionStore::tunnelOperationalPublisher() const {
  return edgePublisher([](const ConnectionState& s) { return s.isTunnelOperational(); });
}

combine::Publisher<Void> ConnectionStore::vpnDisconnectedPublisher() const {
  return edgePublisher(
      [](const ConnectionState& s) { return s.vpnStatus == VPNStatus::disconnected && s.mode != OverrideMode::bypassed; });
}

}  // namespace zavo
