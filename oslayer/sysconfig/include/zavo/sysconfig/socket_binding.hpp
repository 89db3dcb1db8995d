#pragma once
// The one helper that keeps a socket of the product's own outside its tunnel:
// an optional source address and, with SO_BINDTODEVICE, the physical
// interface. Binding a source address alone does not choose the outgoing
// interface on Linux; the device binding does, so routes that point into the
// tunnel (its /1 halves included) are not considered for this socket.
#include <optional>
#include <string>

namespace zavo::sysconfig {

struct SocketBinding {
  // Numeric IPv4 or IPv6 address, bound with port 0. Its family must be the
  // socket's.
  std::optional<std::string> sourceAddress;
  // Bound with SO_BINDTODEVICE. When absent: the interface holding
  // sourceAddress, or without a source address the current physical
  // (default-route, non-tunnel) interface.
  std::optional<std::string> interfaceName;
  // IP_BIND_ADDRESS_NO_PORT: a TCP socket bound to a source address takes its
  // port at connect, so many connections from one address do not run out of
  // ports at bind.
  bool noPort = false;
};

// Binds `fd` as `binding` says. Returns 0 or an errno value, never throws:
//  EINVAL         sourceAddress is not a numeric address, or fd is not a socket of IPv4/IPv6
//  EAFNOSUPPORT   sourceAddress is of the other family than the socket
//  EADDRNOTAVAIL  no interface holds sourceAddress (and none was named)
//  ENETUNREACH    neither a source address nor an interface was given and no
//                 physical interface carries a default route
//  ENODEV         the named interface does not exist
// or what setsockopt/bind reported.
int bindSocket(int fd, const SocketBinding& binding);

// The interface that holds `address` (numeric text) in this namespace;
// nullopt when none does or the text is not an address.
std::optional<std::string> interfaceHoldingAddress(const std::string& address);

// The interface of the best default route of the main table that goes
// through a usable interface that is neither a tunnel nor loopback (IPv4 or
// IPv6, the lowest metric first); nullopt when there is none.
std::optional<std::string> primaryPhysicalInterface();

}  // namespace zavo::sysconfig
