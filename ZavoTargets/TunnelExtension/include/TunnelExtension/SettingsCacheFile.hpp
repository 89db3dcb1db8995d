#pragma once
// The provider's settings map and its cache file: the conversions between
// the map and the file's JSON, route-list archives, and the file's atomic
// replacement.
//
// The file is one pretty-printed JSON object, one member per setting:
//   - "lastDisconnectionTime", "bypassModeEndTime", "lastKnowTime",
//     "sssShouldRecordTunnelDate": seconds since 1970 or null, always written;
//   - "includeRoutes"/"excludeRoutes" holding a route archive: the array of
//     {"ip": ..., "mask": ...} objects, null when the archive does not decode;
//   - other binary data: {"__zavo_data_base64__": "<base64>"};
//   - a null entry: null; plain values as they are.
// Settings whose names mark a secret (tokens first) are never written.
#include <zavo/plist/plist.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// Setting name -> value; an entry may be present with no value.
using SettingsMap = std::map<std::string, std::optional<plist::Value>, std::less<>>;
// One route per dictionary: {"ip": ..., "mask": ...}.
using RouteList = std::vector<std::map<std::string, std::string>>;

namespace settingscache {

inline constexpr std::string_view kDataMember = "__zavo_data_base64__";
inline constexpr std::string_view kDateNames[] = {"lastDisconnectionTime", "bypassModeEndTime", "lastKnowTime",
                                                  "sssShouldRecordTunnelDate"};
inline constexpr std::string_view kRouteNames[] = {"includeRoutes", "excludeRoutes"};

// The settings' archived form of a route list: the UTF-8 JSON array itself.
plist::Data archiveRoutes(const RouteList& routes);
// None unless the data is a JSON array of objects whose members are all texts.
std::optional<RouteList> unarchiveRoutes(const plist::Data& data);

// A setting that is never written to the file: its name marks a secret and
// its value is more than a switch (a Boolean names no secret).
bool isLeftOutOfFile(std::string_view name, const std::optional<plist::Value>& value);

struct Encoded {
  std::optional<std::string> json;      // the file's content
  std::string invalidEntry;             // when json is none: "<name> (type: <kind>)" or "unknown"
  std::vector<std::string> leftOut;     // secret settings not written
};
Encoded encode(const SettingsMap& map);

// Thrown for a file that is not JSON or whose values cannot be settings.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The map of the file's content; an empty map when the top level is not an
// object. Throws DecodeError.
SettingsMap decode(std::string_view text);

// The file's content replaced as a whole: a temporary file beside it,
// written, fsynced and renamed over it (mode 0600), the folder fsynced, under
// one process-wide mutex. Throws std::system_error.
void replaceFileContent(const std::filesystem::path& file, std::string_view content);

}  // namespace settingscache
}  // namespace zavo
