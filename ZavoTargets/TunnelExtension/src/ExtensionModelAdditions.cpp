#include "TunnelExtension/ExtensionModelAdditions.hpp"

#include "TunnelExtension/PacketTunnelProvider.hpp"
#include "TunnelExtension/ProviderLog.hpp"

namespace zavo::extension {

namespace {
constexpr char kFile[] = "TunnelExtension/OfficeModeSettings+Extension";
constexpr char kShouldActivate[] = "shouldActivate(officeEnvironmentDetected:isPerAppVPN:)";

// A setting counts only as a number object (Booleans are numbers).
std::optional<bool> numberAsBool(const std::optional<plist::Value>& v) {
  if (!v) return std::nullopt;
  if (auto b = v->asBool()) return *b;
  if (auto i = v->asInt64()) return *i != 0;
  if (auto u = v->asUInt64()) return *u != 0;
  if (auto d = v->asReal()) return *d != 0.0;
  return std::nullopt;
}

std::optional<SecuredAccessLevel> levelAt(int raw) {
  const auto position = static_cast<unsigned>(raw);
  if (position >= 4) return std::nullopt;
  return static_cast<SecuredAccessLevel>(position);
}
}  // namespace

OfficeModeSettings currentOfficeModeSettings() {
  auto provider = PacketTunnelProvider::currentProvider();
  if (!provider) return OfficeModeSettings::notUserConfigurable();
  auto configurable = numberAsBool(provider->getUserDefaultsValue("officeModeUserConfigurable"));
  auto enabled = numberAsBool(provider->getUserDefaultsValue("officeModeEnabledByUser"));
  if (configurable.value_or(false)) return OfficeModeSettings::userConfigurable(enabled.value_or(true));
  return OfficeModeSettings::notUserConfigurable();
}

bool shouldActivate(const OfficeModeSettings& settings, bool officeEnvironmentDetected, bool isPerAppVPN) {
  const bool detection = detectionIsEnabled(settings);
  if (ProviderLog::wants(LogFlag::debug))
    providerLogEmit(LogFlag::debug, kFile, kShouldActivate, __LINE__, "shouldActivate: detectionIsEnabled=", detection,
                    ", officeEnvironmentDetected=", officeEnvironmentDetected, ", isPerAppVPN:", isPerAppVPN);
  return detection && officeEnvironmentDetected && !isPerAppVPN;
}

SecuredAccessLevel moreRestrictive(SecuredAccessLevel level) {
  switch (level) {
    case SecuredAccessLevel::wanAndInternet:
      return SecuredAccessLevel::internetOnly;
    case SecuredAccessLevel::internetOnly:
      return SecuredAccessLevel::wanOnly;
    case SecuredAccessLevel::wanOnly:
    case SecuredAccessLevel::blocked:
      return SecuredAccessLevel::blocked;
  }
  return SecuredAccessLevel::blocked;
}

SessionInfoDTO sessionInfo(const zavo_session_info& record) {
  SessionInfoDTO dto;
  dto.accessLevel = levelAt(record.access_level);
  dto.accessLevelForHighConfidence = levelAt(record.access_level_for_high_confidence);
  dto.confidenceLevel = record.confidence_level == 1 ? ConfidenceLevel::low : ConfidenceLevel::high;
  dto.remainingTime = record.remaining_time;
  dto.graceTime = record.grace_time;
  if (record.access_policy_message) dto.policyMessage = std::string(record.access_policy_message);
  dto.error = record.error;
  return dto;
}

bool isReauthenticated(TunnelAuthStates state) {
  return state == TunnelAuthStates::AUTHENTICATED_ON_APP_REAUTH || state == TunnelAuthStates::AUTHENTICATED_ON_EXT_REAUTH;
}

}  // namespace zavo::extension
