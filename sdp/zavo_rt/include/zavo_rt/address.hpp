// IP address text to socket address record.
#pragma once

#include <sys/socket.h>

namespace zavo::rt {

// A zeroed record with the address of a dotted IPv4 text (tried first, so an
// IPv4-mapped IPv6 text stays IPv6) or of an IPv6 text, and its family. A zone
// suffix ("%eth0"), a host name, any other text and a null pointer leave it
// all zero (AF_UNSPEC). The port stays 0.
sockaddr_storage sockaddrFromIpString(const char* ip);

}  // namespace zavo::rt
