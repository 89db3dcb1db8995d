// The PoP candidate that steering connected to, kept by the context until the
// telemetry manager takes it to report the steering connect result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_notifications.pb-c.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

struct ConnectedSteeringCandidate {
  uint32_t candidateIndex = 0;
  uint32_t totalCandidates = 0;
  std::string address, name, countryCode;
  uint32_t rtt = 0, popPenalty = 0, popLoadPenalty = 0, locationBonus = 0, finalPenalty = 0, popStatus = 0;
  double weightedPenalty = 0;
  bool isPrivate = false;
  std::vector<uint32_t> probeRttPerRetry;

  // A new record (malloc'ed; free with pbs::telemetryFreeSteeringConnectResult),
  // or null when an allocation fails (logged in `log`).
  Proto__ClientNotifications__ClientSteeringConnectResult* buildConnectResultProto(log_desc* log) const;
};

}  // namespace zavo::zavolib
