#pragma once
// Where this machine reaches the network.
#include <optional>
#include <string>

namespace zavo {

class DeviceUtils {
 public:
  DeviceUtils() = delete;

  // Dotted-quad gateway of the first IPv4 default route that does not leave
  // through a tunnel (so the product's own tunnel route is skipped); absent
  // when there is none.
  static std::optional<std::string> defaultGatewayAddress();
};

}  // namespace zavo
