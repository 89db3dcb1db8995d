#pragma once
// VPN-client registration: the RegisterVpnClientReq built from the device
// information, its capability bits, and the reading of RegisterVpnClientResp
// into the tunnel's state. Also the filter of the direct wait for the answer
// over a freshly connected tunnel (correlation id 1234).

#include <tunnel_commands/result.hpp>

#include "dtls_cmd_v2.pb-c.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zavo::zavolib::commands {

// Operating-system details of the device, as texts.
struct DeviceOsInfo {
  std::string os_full_version, os_name, computer_type, os_architecture, host_name, os_build_version, os_build;
  std::string major, minor, patch, build_num;  // decimal texts
};

// The device information the host fills for the library. Platform values are
// the device's own: a Linux client gives OS_LINUX (3) and "Linux" names.
struct DeviceInfo {
  uint64_t device_id = 0;
  uint32_t conn_type = 0;        // client_conn_type
  uint32_t os_type = 0;          // ClientOsType
  uint32_t device_category = 0;  // device_category
  uint32_t client_version_number = 0;
  uint64_t device_uptime = 0;
  std::string os_version, device_type, cpu_architecture, client_version_name, visible_device_id,
      visible_device_name, device_mac_address, device_uuid;
  uint32_t client_release_group = 0;  // client_release_group
  std::vector<std::string> all_mac_addresses;  // at most 12
  DeviceOsInfo os_info;
};

inline constexpr std::size_t kMaxMacAddresses = 12;
inline constexpr std::size_t kMaxRegisterRequestSize = 8192;
inline constexpr uint32_t kClientConfigVersion = 2;
inline constexpr std::size_t kMaxDnsDomains = 32;
inline constexpr std::size_t kMaxPopNameLength = 63;
inline constexpr std::size_t kMaxPopGroupLength = 15;

// Capability bits (client_capability_flags in bits 0-31,
// client_capability_flags_high in bits 32-63).
namespace capability {
inline constexpr uint64_t support_tdt = 1ull << 12;
inline constexpr uint64_t vpn_clnt_has_webserver = 1ull << 34;
inline constexpr uint64_t vpn_clnt_support_seq = 1ull << 35;
inline constexpr uint64_t vpn_clnt_device_posture = 1ull << 36;
inline constexpr uint64_t vpn_clnt_support_iperf = 1ull << 37;
inline constexpr uint64_t vpn_clnt_support_logout_notification = 1ull << 38;
inline constexpr uint64_t vpn_clnt_empty_certificate = 1ull << 41;
inline constexpr uint64_t vpn_clnt_supports_auth_response_redirect = 1ull << 43;
inline constexpr uint64_t support_confidence_levels = 1ull << 49;
inline constexpr uint64_t vpn_clnt_support_multi_tunnel = 1ull << 50;
inline constexpr uint64_t vpn_clnt_support_user_notifications = 1ull << 51;
// capabilities_higher
inline constexpr uint64_t vpn_clnt_idp_token_validity = 2;
}  // namespace capability

struct CapabilityOptions {
  bool receivedConfigurationCallback = false;  // support_tdt
  bool devicePosture = false;                  // posture + empty certificate
  bool confidenceLevels = false;
  bool userNotifications = false;
};

uint64_t registrationCapabilities(const CapabilityOptions& options);

struct RegistrationRequest {
  std::vector<uint8_t> packed;
  std::string json;  // indented, default JSON names; served as "register_message.json"
};

// ERR_OK; ERR_ARG for a record that cannot be sent (more than 12 MAC
// addresses, a release group outside its enumeration); ERR_MEM when the
// encoding exceeds 8,192 bytes; ERR_UNKNOWN when encoding fails.
Result buildRegistrationRequest(const DeviceInfo& device, bool isTcp, const CapabilityOptions& options,
                                RegistrationRequest& out);

// The tunnel state a registration answer sets.
struct RegistrationState {
  bool is_site = false;
  uint32_t tunnel_ip = 0;  // IPv4 as on the wire (first octet least significant)
  uint32_t dns_server1 = 0;
  uint32_t dns_server2 = 0;
  std::optional<std::pair<uint32_t, uint32_t>> service_range;
  std::vector<std::string> dns_domains;
  std::optional<int32_t> worker_id;
  std::string pop_name;
  uint32_t pop_id = 0;
  std::string pop_group;
  bool production_pop = false;
  std::optional<uint32_t> client_src_ip;
  std::optional<int64_t> clock_difference_ms;  // client time - PoP time
};

// What a registration answer tells the host.
class RegistrationHost {
 public:
  virtual ~RegistrationHost() = default;
  // A refusal with the service's text (on_zavod_notification_message).
  virtual void serviceMessage(Result code, const std::string& text) = 0;
  // The PoP's identity (on_server_info).
  virtual void serverInfo(const std::string& popName, uint32_t popId, const std::optional<std::string>& popGroup) = 0;
  // The PoP lies in China.
  virtual void chinaPop() = 0;
};

struct RegistrationReadOptions {
  bool steeringInCharge = false;  // steering reports the server itself
  std::optional<std::chrono::system_clock::time_point> arrival;  // now when absent
};

// Reads an answer; on a refusal or an invalid answer `state` is unchanged.
Result handleRegistrationResponse(const Proto__DtlsCmdV2__RegisterVpnClientResp& resp, RegistrationState& state,
                                  RegistrationHost& host, const RegistrationReadOptions& options = {});
// The same from bytes (at most 8,192; larger or undecodable: ERR_MEM).
Result readRegistrationResponse(std::span<const uint8_t> bytes, RegistrationState& state, RegistrationHost& host,
                                const RegistrationReadOptions& options = {});

// The register_vpn_client request Command (correlation id 1234) as a tunnel
// message; nullopt when it exceeds the largest tunnel message.
std::optional<std::vector<uint8_t>> prepareRegistrationCommand(std::span<const uint8_t> packedRequest);

// While waiting for the registration answer over a fresh tunnel: only the
// response of id register_vpn_client, correlation id 1234, with a payload is
// the answer; any other Command is ignored and the wait goes on.
enum class RegistrationReplyKind { answer, ignore, undecodable };
struct RegistrationReply {
  RegistrationReplyKind kind = RegistrationReplyKind::ignore;
  std::vector<uint8_t> payload;  // the packed RegisterVpnClientResp
};
RegistrationReply checkRegistrationReply(std::span<const uint8_t> command);

}  // namespace zavo::zavolib::commands
