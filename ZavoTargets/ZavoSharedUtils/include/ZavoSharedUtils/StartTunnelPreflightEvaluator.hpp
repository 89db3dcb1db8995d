#pragma once
// How the tunnel extension treats a start request: a normal start, a
// duplicate of the start that is already running (acknowledged as a no-op),
// or a start that meets a tunnel library left initialised by an earlier,
// dead tunnel (the extension process must restart clean).
#include "ZavoSharedUtils/Platform.hpp"

namespace zavo::StartTunnelPreflightEvaluator {

struct Input {
  bool isZavolibInitialized = false;
  bool isTunnelAuthenticated = false;
  bool isHandlingTraffic = false;
  Platform platform = currentPlatform();
  bool isZavoLoopRunning = false;
  bool isStopOrTeardownInProgress = false;
};

enum class Decision { proceed, ignoreDuplicateStart, forceRestartForStaleInit };

// Pure; no logging. An uninitialised library always proceeds. An initialised
// one is a duplicate only when the tunnel is authenticated, carries traffic,
// its loop runs, no stop has begun and the platform is a desktop one;
// anything else initialised is stale.
constexpr Decision evaluate(const Input& input) {
  if (!input.isZavolibInitialized) return Decision::proceed;
  if (input.isTunnelAuthenticated && input.isHandlingTraffic && isDesktop(input.platform) &&
      input.isZavoLoopRunning && !input.isStopOrTeardownInProgress)
    return Decision::ignoreDuplicateStart;
  return Decision::forceRestartForStaleInit;
}

}  // namespace zavo::StartTunnelPreflightEvaluator
