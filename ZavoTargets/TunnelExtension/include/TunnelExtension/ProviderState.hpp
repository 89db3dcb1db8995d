#pragma once
// The provider's coarse life-cycle state, the watchdog's view of it, and the
// bookkeeping record of the periodic log collection.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// Raw value = case name, compared exactly (letter case included).
enum class ProviderState {
  IDLE,
  PREPARING_CONNECTION_PARAMS,
  STARTING_CONNECTION_ATTEMPT,
  IN_CAPTIVE_PORTAL,
  TUNNEL_CREATED,
  HANDLING_TRAFFIC,
  PREPARING_FOR_SLEEP,
  SLEEP,
  WAKING_UP,
  DEINIT,
  WAITING_IN_QUEUE,
};

inline constexpr std::array<ProviderState, 11> allProviderStates = {
    ProviderState::IDLE,         ProviderState::PREPARING_CONNECTION_PARAMS, ProviderState::STARTING_CONNECTION_ATTEMPT,
    ProviderState::IN_CAPTIVE_PORTAL, ProviderState::TUNNEL_CREATED,       ProviderState::HANDLING_TRAFFIC,
    ProviderState::PREPARING_FOR_SLEEP, ProviderState::SLEEP,              ProviderState::WAKING_UP,
    ProviderState::DEINIT,       ProviderState::WAITING_IN_QUEUE,
};

std::string_view rawValue(ProviderState state);
std::optional<ProviderState> providerState(std::string_view rawValue);

// What the stuck-state watchdog implements; called on the writer's thread
// after every assignment of the provider's state, repeated states included.
class ProviderStateObserver {
 public:
  virtual ~ProviderStateObserver() = default;
  virtual void providerStateDidChange(ProviderState to) = 0;
};

// Bookkeeping of one periodic log collection. A reference type: the provider
// hands out the shared record, never a copy, and the collector changes it in
// place. A new record holds 0, 0 and "" (present values, not missing ones).
class PeriodicLogs {
 public:
  struct Fields {
    std::optional<double> lastModified = 0.0;
    std::optional<std::uint64_t> lastOffset = 0;
    std::optional<std::string> lastFilename = std::string();
    bool operator==(const Fields&) const = default;
  };

  Fields fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  // In-place change under the record's own lock.
  template <class F>
  void modify(F&& change) {
    std::lock_guard lock(mutex_);
    std::forward<F>(change)(fields_);
  }

  std::optional<double> lastModified() const { return fields().lastModified; }
  std::optional<std::uint64_t> lastOffset() const { return fields().lastOffset; }
  std::optional<std::string> lastFilename() const { return fields().lastFilename; }

 private:
  mutable std::mutex mutex_;
  Fields fields_;
};

}  // namespace zavo
