#include "zavo/netext/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zavo::netext {

TunDevice::TunDevice(const std::string& nameTemplate) {
  if (nameTemplate.empty() || nameTemplate.size() >= IFNAMSIZ)
    throw std::system_error(EINVAL, std::generic_category(), "TUN device name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
  if (fd <= 2) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    if (moved < 0) throw std::system_error(e, std::generic_category(), "move TUN descriptor above 2");
    fd = moved;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", nameTemplate.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "TUNSETIFF");
  }
  fd_ = fd;
  name_ = ifr.ifr_name;
  index_ = static_cast<int>(if_nametoindex(name_.c_str()));
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zavo::netext
