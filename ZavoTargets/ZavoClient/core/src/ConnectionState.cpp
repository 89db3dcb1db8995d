#include "ZavoClientCore/ConnectionState.hpp"

#include <vector>

namespace zavo {

VPNStatus vpnStatus(std::int64_t raw) {
  switch (raw) {
    case NEVPNStatusValue::disconnected: return VPNStatus::disconnected;
    case NEVPNStatusValue::connecting: return VPNStatus::connecting;
    case NEVPNStatusValue::connected: return VPNStatus::connected;
    case NEVPNStatusValue::reasserting: return VPNStatus::reasserting;
    case NEVPNStatusValue::disconnecting: return VPNStatus::disconnecting;
    default: return VPNStatus::invalid;
  }
}

std::string_view caseName(VPNStatus status) {
  switch (status) {
    case VPNStatus::disconnected: return "disconnected";
    case VPNStatus::connecting: return "connecting";
    case VPNStatus::connected: return "connected";
    case VPNStatus::disconnecting: return "disconnecting";
    case VPNStatus::reasserting: return "reasserting";
    case VPNStatus::invalid: return "invalid";
  }
  return "invalid";
}

std::string_view caseName(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::idle: return "idle";
    case TunnelPhase::established: return "established";
    case TunnelPhase::operational: return "operational";
  }
  return "idle";
}

std::string_view caseName(OverrideMode mode) {
  switch (mode) {
    case OverrideMode::normal: return "normal";
    case OverrideMode::officeMode: return "officeMode";
    case OverrideMode::bypassed: return "bypassed";
    case OverrideMode::captivePortal: return "captivePortal";
  }
  return "normal";
}

std::string_view caseName(ConnectionPolicy policy) {
  switch (policy) {
    case ConnectionPolicy::standard: return "standard";
    case ConnectionPolicy::alwaysOn: return "alwaysOn";
    case ConnectionPolicy::perAppVPN: return "perAppVPN";
  }
  return "standard";
}

const ConnectionState& ConnectionState::initial() {
  static const ConnectionState state{};
  return state;
}

std::string ConnectionState::description() const {
  std::string out = "{\"vpn\": \"";
  out += caseName(vpnStatus);
  out += "\", \"tunnel\": \"";
  out += caseName(tunnelPhase);
  out += "\", \"mode\": \"";
  out += caseName(mode);
  out += "\", \"policy\": \"";
  out += caseName(policy);
  out += "\", \"error\": ";
  out += errorMessage ? "true" : "false";
  out += "}";
  return out;
}

std::string ConnectionState::changes(const ConnectionState& previous) const {
  std::vector<std::string> items;
  auto item = [&](const char* label, std::string_view from, std::string_view to) {
    items.push_back(std::string(label) + std::string(from) + " to " + std::string(to));
  };
  if (previous.vpnStatus != vpnStatus) item("vpn: ", caseName(previous.vpnStatus), caseName(vpnStatus));
  if (previous.tunnelPhase != tunnelPhase) item("tunnel: ", caseName(previous.tunnelPhase), caseName(tunnelPhase));
  if (previous.mode != mode) item("OverrideMode: ", caseName(previous.mode), caseName(mode));
  if (previous.policy != policy) item("policy: ", caseName(previous.policy), caseName(policy));
  if (previous.errorMessage != errorMessage)
    item("error: ", previous.errorMessage ? *previous.errorMessage : "nil", errorMessage ? *errorMessage : "nil");
  if (items.empty()) return "(no change)";
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

bool canRequestBypass(const ConnectionState& s, bool bypassAllowed) {
  if (s.mode == OverrideMode::bypassed) return false;
  return s.policy == ConnectionPolicy::alwaysOn && bypassAllowed && s.vpnStatus != VPNStatus::disconnected &&
         s.vpnStatus != VPNStatus::invalid;
}

bool canConnect(const ConnectionState& s) {
  switch (s.vpnStatus) {
    case VPNStatus::disconnected:
    case VPNStatus::invalid: return true;
    case VPNStatus::connecting:
    case VPNStatus::reasserting: return false;
    case VPNStatus::connected: return s.mode == OverrideMode::bypassed;
    case VPNStatus::disconnecting:
      return s.policy != ConnectionPolicy::alwaysOn || s.mode == OverrideMode::bypassed;
  }
  return false;
}

bool canDisconnect(const ConnectionState& s, bool bypassAllowed) {
  if (s.vpnStatus == VPNStatus::disconnected || s.vpnStatus == VPNStatus::disconnecting ||
      s.vpnStatus == VPNStatus::invalid)
    return false;
  if (s.policy == ConnectionPolicy::alwaysOn) return bypassAllowed && s.mode != OverrideMode::bypassed;
  return true;
}

bool canTogglePrivateAccess(const ConnectionState& s, bool allowDisablePrivateAccess) {
  return allowDisablePrivateAccess && s.isTunnelOperational() && s.mode == OverrideMode::normal;
}

}  // namespace zavo
