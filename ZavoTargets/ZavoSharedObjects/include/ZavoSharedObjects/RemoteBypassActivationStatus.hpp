#pragma once
// Outcome of a remote request to activate an always-on bypass.
#include <optional>

namespace zavo {

enum class RemoteBypassActivationStatus : int {
  activated = 0,
  alreadyActive = 1,
  expired = 2,
  invalidRequest = 3,
  internalFailure = 4,
};

inline std::optional<RemoteBypassActivationStatus> remoteBypassActivationStatus(int raw) {
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<RemoteBypassActivationStatus>(raw);
}

inline int rawValue(RemoteBypassActivationStatus s) { return static_cast<int>(s); }

}  // namespace zavo
