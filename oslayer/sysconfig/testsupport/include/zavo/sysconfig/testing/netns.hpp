#pragma once
// Test support: a network namespace of the test's own, entered by the calling
// thread for the object's lifetime (threads it starts meanwhile inherit it),
// and deleted afterwards. Nothing in it can reach the host's networks.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zavo::sysconfig::testsupport {

inline bool isRoot() { return ::geteuid() == 0; }

class ScopedNetns {
 public:
  ScopedNetns() {
    static std::atomic<int> counter{0};
    name_ = "zvsc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) throw std::runtime_error("cannot open own netns");
    if (std::system(("ip netns add " + name_).c_str()) != 0) throw std::runtime_error("ip netns add failed");
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      std::system(("ip netns del " + name_).c_str());
      throw std::runtime_error("cannot enter netns");
    }
    ::close(fd);
  }
  ~ScopedNetns() {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  const std::string& name() const { return name_; }

  // Runs "ip <args>" inside the namespace; returns its exit status.
  int ip(const std::string& args) const {
    return std::system(("ip -n " + name_ + " " + args + " >/dev/null 2>&1").c_str());
  }

 private:
  std::string name_;
  int original_ = -1;
};

// A TUN device held open by the test, so that it has a carrier once up.
class ScopedTun {
 public:
  explicit ScopedTun(const std::string& name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      throw std::runtime_error("TUNSETIFF failed");
    }
  }
  ~ScopedTun() { ::close(fd_); }
  ScopedTun(const ScopedTun&) = delete;
  ScopedTun& operator=(const ScopedTun&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zavo::sysconfig::testsupport
