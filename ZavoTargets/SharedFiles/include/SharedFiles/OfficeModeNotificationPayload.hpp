#pragma once
// The latest office-mode notification the agent received, as it travels
// between processes (a dictionary with "title", "body" and "timestampMs"),
// and the key names of the statistics the agent reports.
#include <zavo/plist/plist.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

enum class UserAgentStatisticsKeys { lastConnectedDate, activated };
std::string_view rawValue(UserAgentStatisticsKeys key);
// None for any other text (the texts are case-sensitive).
std::optional<UserAgentStatisticsKeys> userAgentStatisticsKeys(std::string_view text);

enum class OfficeModeNotificationKeys { title, body, timestampMs };
std::string_view rawValue(OfficeModeNotificationKeys key);
std::optional<OfficeModeNotificationKeys> officeModeNotificationKeys(std::string_view text);

struct OfficeModeNotificationPayload {
  std::string title;
  std::string body;
  std::int64_t timestampMs = 0;  // milliseconds since 1970-01-01 UTC

  // No record unless "title" and "body" are texts and "timestampMs" is a
  // number; the number is read as a signed 64-bit integer (a fraction is
  // truncated; a number outside that range gives no record).
  static std::optional<OfficeModeNotificationPayload> fromDictionary(const plist::Dictionary& dictionary);
  plist::Dictionary dictionary() const;

  friend bool operator==(const OfficeModeNotificationPayload&, const OfficeModeNotificationPayload&) = default;
};

}  // namespace zavo
