#pragma once
// The values of network extensions that cross processes: VPN statuses,
// errors, the tunnel configuration with its provider protocol, the DNS-proxy
// configuration. Configurations are property lists (oslayer/plist) so that
// the provider configuration keeps every type; on the wire and on disk they
// are plist JSON.
#include <zavo/plist/plist.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::xpc {
class Value;
}

namespace zavo::netext {

enum class NEVPNStatus : int {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};
// "invalid", "disconnected", ...; "unknown" for other numbers.
std::string_view statusName(NEVPNStatus status);
std::optional<NEVPNStatus> statusFromName(std::string_view name);
std::optional<NEVPNStatus> statusFromNumber(std::int64_t number);

inline constexpr std::string_view kNEVPNErrorDomain = "NEVPNErrorDomain";
inline constexpr std::string_view kNETunnelProviderErrorDomain = "NETunnelProviderErrorDomain";
inline constexpr std::string_view kNEDNSProxyErrorDomain = "NEDNSProxyErrorDomain";
inline constexpr std::string_view kOSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

// Codes of NEVPNErrorDomain.
enum class NEVPNError : int {
  configurationInvalid = 1,
  configurationDisabled = 2,
  connectionFailed = 3,
  configurationStale = 4,
  configurationReadWriteFailed = 5,
  configurationUnknown = 6,
};

// Codes of OSSystemExtensionErrorDomain used here.
enum class OSSystemExtensionError : int {
  unknown = 1,
  missingEntitlement = 2,
  extensionNotFound = 4,
  requestCanceled = 11,
};

// The system's notification names.
inline constexpr std::string_view kConfigurationChangedNotification = "com.apple.neconfigurationchanged";

struct NEError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  static NEError vpn(NEVPNError code, std::string description) {
    return NEError{std::string(kNEVPNErrorDomain), static_cast<std::int64_t>(code), std::move(description)};
  }
  // "<domain>/<code>"
  std::string shortText() const { return domain + "/" + std::to_string(code); }
  bool operator==(const NEError&) const = default;

  // {domain, code, description} on the wire.
  xpc::Value toValue() const;
  // None for null or a malformed value.
  static std::optional<NEError> fromValue(const xpc::Value& v);
  plist::Value toPlist() const;
  static std::optional<NEError> fromPlist(const plist::Value& v);
};

// A configuration that cannot be stored as given.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider protocol of a tunnel configuration (NETunnelProviderProtocol).
struct NETunnelProviderProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  std::string username;
  bool disconnectOnSleep = false;
  bool includeAllNetworks = false;
  bool enforceRoutes = false;
  bool excludeLocalNetworks = false;
  std::optional<plist::Dictionary> providerConfiguration;
  std::optional<plist::Dictionary> proxySettings;
  std::optional<plist::Data> identityReference;

  plist::Value toPlist() const;
  // Throws ConfigurationError on a missing or mistyped field.
  static NETunnelProviderProtocol fromPlist(const plist::Value& v);
  bool operator==(const NETunnelProviderProtocol&) const = default;
};

// An on-demand rule (NEOnDemandRuleConnect / NEOnDemandRuleDisconnect).
struct NEOnDemandRule {
  enum class Action { connect, disconnect };
  enum class InterfaceType { any, ethernet, wifi, cellular };
  Action action = Action::connect;
  InterfaceType interfaceTypeMatch = InterfaceType::any;
  bool operator==(const NEOnDemandRule&) const = default;
};

// One saved tunnel configuration (what NETunnelProviderManager keeps).
struct TunnelConfiguration {
  std::string identifier;  // UUID; given by the daemon on the first save
  std::string localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::vector<NEOnDemandRule> onDemandRules;
  std::optional<NETunnelProviderProtocol> protocolConfiguration;

  plist::Value toPlist() const;
  // Throws ConfigurationError.
  static TunnelConfiguration fromPlist(const plist::Value& v);
  bool operator==(const TunnelConfiguration&) const = default;
};

// The DNS-proxy configuration (what NEDNSProxyManager keeps).
struct DNSProxyConfiguration {
  bool enabled = false;
  std::string localizedDescription;
  std::string providerBundleIdentifier;
  plist::Dictionary providerConfiguration;

  plist::Value toPlist() const;
  static DNSProxyConfiguration fromPlist(const plist::Value& v);
  bool operator==(const DNSProxyConfiguration&) const = default;
};

// True for a UUID in its canonical text form (8-4-4-4-12 hex digits).
bool isUUID(std::string_view text);
// A new random UUID, upper case as the platform writes them.
std::string makeUUID();

}  // namespace zavo::netext
