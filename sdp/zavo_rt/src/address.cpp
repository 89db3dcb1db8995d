#include "zavo_rt/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zavo::rt {

sockaddr_storage sockaddrFromIpString(const char* ip) {
  sockaddr_storage out{};
  if (ip == nullptr) return out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return out;
  }
  out = sockaddr_storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return out;
  }
  return sockaddr_storage{};
}

}  // namespace zavo::rt
