#include "TunnelExtension/ExtensionConstants.hpp"

#include <zavo/paths/paths.hpp>

#include <cmath>

namespace zavo::extension {

const std::vector<std::pair<std::string, std::string>>& ExtensionConstants::privateNetworks() {
  static const std::vector<std::pair<std::string, std::string>> networks{
      {"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}, {"192.168.0.0", "255.255.0.0"}};
  return networks;
}

bool ExtensionConstants::isExpired(std::optional<double> deadlineMs, std::chrono::system_clock::time_point now) {
  if (!deadlineMs || std::isnan(*deadlineMs)) return false;
  const double nowMs =
      std::chrono::duration<double>(now.time_since_epoch()).count() * 1000.0;
  return nowMs >= *deadlineMs;
}

std::shared_ptr<xpc::Connection> helperDaemonXPCConnection(bool resume) {
  // The helper's service is a root service; only the installed helper
  // running as root may answer on it.
  auto requirement = xpc::PeerRequirement::productProgram().withUids({0}).withPrograms({"PrivilegedHelper"});
  auto connection = xpc::Connection::toSocket(paths::systemServiceSocket(ExtensionConstants::helperServiceName),
                                              requirement);
  if (resume) connection->resume();
  return connection;
}

}  // namespace zavo::extension
