#pragma once
// Route values of the tunnel's network settings, as the provider hands them
// to the system: a destination and a mask (IPv4) or prefix length (IPv6),
// kept as the texts they were made from.
#include <string>

namespace zavo::netext {

class NEIPv4Route {
 public:
  NEIPv4Route(std::string destinationAddress, std::string subnetMask)
      : destinationAddress_(std::move(destinationAddress)), destinationSubnetMask_(std::move(subnetMask)) {}

  // The route to every IPv4 destination.
  static NEIPv4Route defaultRoute() { return NEIPv4Route("0.0.0.0", "0.0.0.0"); }

  const std::string& destinationAddress() const { return destinationAddress_; }
  const std::string& destinationSubnetMask() const { return destinationSubnetMask_; }

  bool operator==(const NEIPv4Route&) const = default;

 private:
  std::string destinationAddress_;
  std::string destinationSubnetMask_;
};

}  // namespace zavo::netext
