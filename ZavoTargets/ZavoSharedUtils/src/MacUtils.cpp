#include "ZavoSharedUtils/MacUtils.hpp"

#include "ZavoSharedUtils/DeviceUtils.hpp"

namespace zavo {

std::optional<std::string> MacUtils::getSystemUUID(const machine::SystemFiles& files) { return machine::systemUUID(files); }

std::optional<std::string> MacUtils::getMACAddress() { return machine::primaryMacAddress(); }

std::optional<std::string> MacUtils::getMACAddressWithInterfaceName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return machine::macAddress(name);
}

std::string MacUtils::getDeviceName(const machine::SystemFiles& files) {
  if (auto pretty = machine::prettyHostname(files)) return *pretty;
  std::string host = machine::hostName();
  constexpr std::string_view local = ".local";
  if (host.size() >= local.size() && host.compare(host.size() - local.size(), local.size(), local) == 0)
    host.resize(host.size() - local.size());
  return host;
}

std::optional<std::string> DeviceUtils::defaultGatewayAddress() { return machine::defaultGateway(); }

}  // namespace zavo
