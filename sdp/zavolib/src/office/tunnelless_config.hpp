// The office-information document of the tunnel API and its parse into the
// fixed-layout records of tunnelless.h. The collector runs the parse with its
// lock held; the hooks let it invoke its callbacks from the right points.
#pragma once

#include <functional>
#include <string_view>

#include "zavolib/tunnelless.h"

namespace zavo::zavolib {

// State of the collector that a parse reads and updates.
struct TunnellessParseState {
  tunnelless_config_t* config = nullptr;             // required
  tunnelless_split_tunnel_config_t* split = nullptr;  // filled when parseVdiSplitConfig
  bool parseVdiSplitConfig = false;
  bool* lastIsInternal = nullptr;  // required
  bool* wokeFromSleep = nullptr;   // required
  std::function<void(bool isInternal)> onEdgeletChanged;
  std::function<void()> onRejectedReportIds;
};

// Parses `body` up to its first NUL byte. 0, or ERR_INTERNAL (77) for a body
// that is not JSON or lacks a required key (fields read before it stay written).
int parseTunnellessConfiguration(std::string_view body, TunnellessParseState& state);

// The record values of a document that says "not internal", for a fresh record.
void tunnellessConfigDefaults(tunnelless_config_t& cfg);
// The GP values used when the account-configuration section is missing.
tunnelless_config_account_gprops_t tunnellessGpropsSectionMissing();

}  // namespace zavo::zavolib
