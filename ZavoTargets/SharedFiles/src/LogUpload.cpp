#include "SharedFiles/LogUpload.hpp"

#include <array>
#include <utility>

namespace zavo {
namespace {
constexpr std::array<std::pair<LogUpload::Constants, std::string_view>, 5> kConstants = {{
    {LogUpload::Constants::messageIdentifier, "PacketTunnelProvider"},
    {LogUpload::Constants::logUploadURLPrefix, "uploadlogs"},
    {LogUpload::Constants::messageIdUploadLogs, "com.zavo.vpn.logupload"},
    {LogUpload::Constants::messageIdUploadCrashLogs, "com.zavo.vpn.crash.logupload"},
    {LogUpload::Constants::messageIdStatus, "com.zavo.vpn.status"},
}};
}  // namespace

std::string_view LogUpload::rawValue(Constants c) {
  for (const auto& [k, v] : kConstants)
    if (k == c) return v;
  return "";
}

std::optional<LogUpload::Constants> LogUpload::constants(std::string_view text) {
  for (const auto& [k, v] : kConstants)
    if (v == text) return k;
  return std::nullopt;
}

}  // namespace zavo
