#include <tunnel_commands/envelope.hpp>
#include <tunnel_commands/reports.hpp>
#include <tunnel_commands/wire.hpp>

#include "log.hpp"

namespace zavo::zavolib::commands {

RouteAnswer handleGetStats(std::span<const uint8_t> body, const SeqCounters& counters) {
  Unpacked<Proto__DtlsCmdV2__VpnStats> req;
  if (body.size() <= kMaxTunnelMessage)
    req = unpackAs<Proto__DtlsCmdV2__VpnStats>(proto__dtls_cmd_v2__vpn_stats__descriptor, body);
  if (!req) {
    TC_WARN("failed unpacking getstats.pb request body to VpnStats protobuf");
    return {400, {}};
  }
  Proto__DtlsCmdV2__SeqTrackerStats client;
  proto__dtls_cmd_v2__seq_tracker_stats__init(&client);
  client.has_incoming_seq = client.has_missing_seq = client.has_ofo_seq = 1;
  client.incoming_seq = counters.incoming;
  client.missing_seq = counters.missing;
  client.ofo_seq = counters.ofo;
  // Swap our record in for the packing, then put the received one back so
  // that free_unpacked releases what it allocated.
  Proto__DtlsCmdV2__SeqTrackerStats* received = req->client_stats;
  req->client_stats = &client;
  std::vector<uint8_t> packed;
  const bool ok = packMessage(&req->base, packed);
  req->client_stats = received;
  if (!ok) {
    TC_ERROR("error packing getstats.pb response");
    return {500, {}};
  }
  return {200, std::string(packed.begin(), packed.end())};
}

NotificationRouteResult handleUserNotification(std::span<const uint8_t> body, bool capabilityAnnounced) {
  NotificationRouteResult r;
  if (!capabilityAnnounced) {
    TC_WARN("Unexpected notification was received");
    r.answer = {200, {}};
    return r;
  }
  Unpacked<Proto__DtlsCmdV2__UserNotification> n;
  if (body.size() <= kMaxTunnelMessage)
    n = unpackAs<Proto__DtlsCmdV2__UserNotification>(proto__dtls_cmd_v2__user_notification__descriptor, body);
  if (!n) {
    TC_WARN("failed unpacking user_notification.pb request body");
    r.answer = {400, {}};
    return r;
  }
  TC_INFO("Received user notification");
  r.answer = {200, "OK"};
  r.notification = UserNotificationText{n->title ? n->title : "", n->body ? n->body : ""};
  if (r.notification->empty()) TC_WARN("Got empty title and body in service notification");
  return r;
}

NotificationRouteResult handleUserNotificationTest(const std::optional<std::string>& title,
                                                   const std::optional<std::string>& body,
                                                   bool capabilityAnnounced) {
  NotificationRouteResult r;
  if (!capabilityAnnounced) {
    TC_WARN("Unexpected test notification was received");
    r.answer = {400, {}};
    return r;
  }
  TC_INFO("Received test user notification");
  r.answer = {200, "OK"};
  r.notification = UserNotificationText{title.value_or(""), body.value_or("")};
  return r;
}

std::vector<uint8_t> buildDetectedNetworksReport(uint64_t revision, const std::vector<uint64_t>& ids) {
  Proto__DtlsCmdV2__DetectedNetworksReport m;
  proto__dtls_cmd_v2__detected_networks_report__init(&m);
  m.has_revision = 1;
  m.revision = revision;
  m.n_detectednetworkids = ids.size();
  m.detectednetworkids = const_cast<uint64_t*>(ids.data());
  std::vector<uint8_t> out;
  packMessage(&m.base, out);
  TC_DEBUG("tdt_create_networks_report_request: {}", out.size());
  return out;
}

std::optional<int> readDetectedNetworksResponse(std::span<const uint8_t> body) {
  Unpacked<Proto__DtlsCmdV2__DevicePostureReportResp> r;
  if (body.size() <= kMaxTunnelMessage)
    r = unpackAs<Proto__DtlsCmdV2__DevicePostureReportResp>(proto__dtls_cmd_v2__device_posture_report_resp__descriptor,
                                                            body);
  if (!r) {
    TC_ERROR("cannot allocate memory for protobuf register with detected networks report response");
    return std::nullopt;
  }
  if (!r->has_result) return std::nullopt;
  TC_DEBUG("tdt_networks_report_response: {}", enumValue(r->result));
  return enumValue(r->result);
}

}  // namespace zavo::zavolib::commands
