#include "TunnelExtension/ProviderState.hpp"

namespace zavo {

namespace {
constexpr std::string_view kRaw[] = {
    "IDLE",        "PREPARING_CONNECTION_PARAMS", "STARTING_CONNECTION_ATTEMPT", "IN_CAPTIVE_PORTAL",
    "TUNNEL_CREATED", "HANDLING_TRAFFIC",         "PREPARING_FOR_SLEEP",         "SLEEP",
    "WAKING_UP",   "DEINIT",                      "WAITING_IN_QUEUE",
};
}

std::string_view rawValue(ProviderState state) { return kRaw[static_cast<int>(state)]; }

std::optional<ProviderState> providerState(std::string_view rawValue) {
  for (auto s : allProviderStates)
    if (kRaw[static_cast<int>(s)] == rawValue) return s;
  return std::nullopt;
}

}  // namespace zavo
