#pragma once
// Small exchanges on the block transport inside the tunnel: the PoP's
// sequence-statistics query ("getstats.pb"), the user notification
// ("user_notification.pb" and its test route) and the client's
// detected-networks report.

#include <tunnel_commands/session_control.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavo::zavolib::commands {

// The client's receive-sequence counters.
struct SeqCounters {
  uint64_t incoming = 0;
  uint64_t missing = 0;
  uint64_t ofo = 0;
};

// Route "getstats.pb": the body is a VpnStats; the answer is the same message
// with client_stats filled (all three counters present).
RouteAnswer handleGetStats(std::span<const uint8_t> body, const SeqCounters& counters);

struct UserNotificationText {
  std::string title;
  std::string body;
  bool empty() const { return title.empty() && body.empty(); }
};

struct NotificationRouteResult {
  RouteAnswer answer;
  std::optional<UserNotificationText> notification;  // hand to the host when present
};

// Route "user_notification.pb". Acts only when the registration announced
// vpn_clnt_support_user_notifications.
NotificationRouteResult handleUserNotification(std::span<const uint8_t> body, bool capabilityAnnounced);

// Route "user_notification_test": the notification from the query's "title"
// and "body" (empty when absent).
NotificationRouteResult handleUserNotificationTest(const std::optional<std::string>& title,
                                                   const std::optional<std::string>& body,
                                                   bool capabilityAnnounced);

// The body of "/api_v1/detected_networks_report.pb".
std::vector<uint8_t> buildDetectedNetworksReport(uint64_t revision, const std::vector<uint64_t>& detectedNetworkIds);

// The answer to that report (a DevicePostureReportResp): only its result is
// logged. Returns the result, or nullopt when absent or undecodable.
std::optional<int> readDetectedNetworksResponse(std::span<const uint8_t> body);

}  // namespace zavo::zavolib::commands
