#pragma once
// Static helpers over the interface address list and IPv4/IPv6 address text.
// Linux sockaddr has no length byte: lengths come from the family.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zavo {

enum class AddressKind { ipv4, ipv6, unknown };

// "0.0.0.0", "::" or "" for unknown.
std::string_view wildcardAddress(AddressKind kind);
std::string_view toString(AddressKind kind);

// The interface list could not be read.
class InterfaceAddressEnumerationError : public std::exception {
 public:
  static InterfaceAddressEnumerationError failed(std::int32_t errnoValue) {
    return InterfaceAddressEnumerationError(errnoValue);
  }
  std::int32_t errnoValue() const { return errno_; }
  const char* what() const noexcept override { return "interface address enumeration failed"; }
  bool operator==(const InterfaceAddressEnumerationError& o) const { return errno_ == o.errno_; }

 private:
  explicit InterfaceAddressEnumerationError(std::int32_t e) : errno_(e) {}
  std::int32_t errno_;
};

class IPAddressUtils {
 public:
  IPAddressUtils() = delete;

  // Visits every entry of getifaddrs in order until the visitor returns
  // false or throws. Throws InterfaceAddressEnumerationError when the list
  // cannot be read or is empty; the visitor's exception after the list is freed.
  static void forEachInterfaceAddress(const std::function<bool(const ifaddrs&)>& visitor);

  // Address (numeric text) of the first entry of `interfaceName` that is up
  // and running and has an address of the family. Loopback included.
  static std::optional<std::string> localIP(std::string_view interfaceName, std::uint8_t socketAddressFamily);

  // getnameinfo(NI_NUMERICHOST); the length is sockaddr_in6's for AF_INET6
  // and sockaddr_in's otherwise.
  static std::optional<std::string> numericHost(const sockaddr* address);
  static std::optional<std::string> numericHost(const in_addr& address);
  static std::optional<std::string> numericHost(const in6_addr& address);

  // Name of the up, running, non-loopback interface holding the address.
  static std::optional<std::string> interfaceName(std::string_view forAddress);

  static AddressKind addressKind(std::string_view text);
  // Host byte order (10.1.2.3 has 10 in the most significant byte).
  static std::optional<std::uint32_t> ipv4Value(std::string_view text);
  static bool isWildcard(std::string_view text);
  static std::string ipv4String(std::uint32_t value);
  static std::optional<std::uint32_t> ipv4Mask(int prefixLength);
  static std::optional<int> ipv4PrefixLength(std::string_view maskText);
  // Mask bytes in network order; absent when the one-bits are not contiguous.
  static std::optional<int> prefixLength(std::span<const std::uint8_t> mask);

  static std::optional<std::string> localAddressForInterface(std::optional<std::string_view> interface,
                                                             AddressKind kind);
  // The source address the system would use towards a numeric destination
  // (a connected UDP socket to port 53; nothing is sent).
  static std::optional<std::string> localAddressForDestination(std::string_view destination);
};

}  // namespace zavo
