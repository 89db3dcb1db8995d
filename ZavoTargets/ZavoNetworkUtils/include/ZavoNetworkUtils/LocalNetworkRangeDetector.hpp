#pragma once
// The networks the machine is directly attached to, from its interface
// addresses: active, not loopback, not point-to-point, not a tunnel.
#include "ZavoNetworkUtils/IPAddressUtils.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

class LocalNetworkRange {
 public:
  // Nothing when the arguments describe no network: family unknown, prefix
  // out of 1..32 (IPv4) or 1..128 (IPv6), text not an address of the family,
  // or host bits set. The text is kept as given.
  static std::optional<LocalNetworkRange> create(std::string interfaceName, AddressKind addressFamily,
                                                 std::string networkAddress, int prefixLength);

  const std::string& interfaceName() const { return interfaceName_; }
  AddressKind addressFamily() const { return addressFamily_; }
  const std::string& networkAddress() const { return networkAddress_; }
  int prefixLength() const { return prefixLength_; }

  bool operator==(const LocalNetworkRange&) const = default;

 private:
  LocalNetworkRange(std::string n, AddressKind f, std::string a, int p)
      : interfaceName_(std::move(n)), addressFamily_(f), networkAddress_(std::move(a)), prefixLength_(p) {}
  std::string interfaceName_;
  AddressKind addressFamily_;
  std::string networkAddress_;
  int prefixLength_;
};

class LocalNetworkRangeDetectorError : public std::exception {
 public:
  static LocalNetworkRangeDetectorError interfaceEnumerationFailed(std::int32_t errnoValue) {
    return LocalNetworkRangeDetectorError(errnoValue);
  }
  std::int32_t errnoValue() const { return errno_; }
  const char* what() const noexcept override { return "interface enumeration failed"; }
  bool operator==(const LocalNetworkRangeDetectorError& o) const { return errno_ == o.errno_; }

 private:
  explicit LocalNetworkRangeDetectorError(std::int32_t e) : errno_(e) {}
  std::int32_t errno_;
};

class LocalNetworkRangeDetector {
 public:
  LocalNetworkRangeDetector() = delete;

  // One usable entry of the interface address list.
  struct InterfaceAddress {
    std::string name;
    std::uint32_t flags = 0;
    AddressKind addressFamily = AddressKind::unknown;
    std::vector<std::uint8_t> address;  // 4 or 16 bytes, network order
    std::vector<std::uint8_t> netmask;
  };

  // The ranges of now. Throws LocalNetworkRangeDetectorError when the
  // interface list cannot be read or is empty. Tunnel interfaces (the
  // product's TUN device, any other tun/wireguard/ip tunnel, and names
  // beginning with "utun") give no range.
  static std::vector<LocalNetworkRange> detect();

  // The filtering, de-duplication and sorting of detect() over given
  // entries; `isTunnel` tells tunnel interfaces by name.
  static std::vector<LocalNetworkRange> ranges(const std::vector<InterfaceAddress>& entries,
                                               const std::function<bool(std::string_view)>& isTunnel);
};

}  // namespace zavo
