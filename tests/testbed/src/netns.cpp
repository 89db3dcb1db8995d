#include <zavo/testbed/netns.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zavo::testbed {
namespace {

std::atomic<unsigned> g_counter{0};
std::once_flag g_sweepOnce;

std::string ipBin() { return "ip"; }

}  // namespace

bool haveRoot() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

const char* skipReason() {
  return "needs root (network namespaces, veth pairs and TUN devices); run the tests as root";
}

std::string uniqueName(const std::string& suffix) {
  return "zt" + std::to_string(getpid()) + "x" + std::to_string(g_counter.fetch_add(1)) + suffix;
}

void sweepStale() {
  RunResult r = run({ipBin(), "netns", "list"});
  if (r.exitCode != 0) return;
  static const std::regex re("^zt([0-9]+)x[0-9]+");
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    if (pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string name = line.substr(0, line.find(' '));
    run({ipBin(), "netns", "del", name});
  }
}

Netns::Netns(const std::string& role) {
  if (!haveRoot()) throw std::runtime_error(skipReason());
  std::call_once(g_sweepOnce, sweepStale);
  name_ = uniqueName(role);
  testbed::runChecked({ipBin(), "netns", "add", name_});
  try {
    ip({"link", "set", "lo", "up"});
  } catch (...) {
    testbed::run({ipBin(), "netns", "del", name_});
    throw;
  }
}

Netns::~Netns() {
  // Deleting the namespace also removes every veth end and TUN device in it.
  testbed::run({ipBin(), "netns", "del", name_});
}

std::vector<std::string> Netns::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{ipBin(), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult Netns::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  return testbed::run(wrap(argv), limit);
}

std::string Netns::runChecked(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  return testbed::runChecked(wrap(argv), limit);
}

BackgroundProcess Netns::spawn(const std::vector<std::string>& argv, const std::string& logFile) const {
  return BackgroundProcess(wrap(argv), logFile);
}

void Netns::enter(const std::function<void()>& fn) const {
  std::exception_ptr err;
  std::string path = "/run/netns/" + name_;
  std::thread t([&] {
    try {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
      int rc = setns(fd, CLONE_NEWNET);
      int e = errno;
      close(fd);
      if (rc != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(e));
      fn();
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
}

void Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{ipBin(), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  testbed::runChecked(argv);
}

void Netns::addAddress(const std::string& dev, const std::string& cidr) const {
  if (cidr.find(':') != std::string::npos)
    ip({"-6", "addr", "add", cidr, "dev", dev, "nodad"});
  else
    ip({"addr", "add", cidr, "dev", dev});
}

void Netns::addRoute(const std::string& prefix, const std::string& via) const {
  if (prefix.find(':') != std::string::npos || via.find(':') != std::string::npos)
    ip({"-6", "route", "replace", prefix, "via", via});
  else
    ip({"route", "replace", prefix, "via", via});
}

void Netns::enableForwarding() const {
  runChecked({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  runChecked({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});  // inside: runs in this namespace
}

VethPair::VethPair(const Netns& a, const Netns& b, int subnet) {
  if (subnet < 0 || subnet > 255) throw std::invalid_argument("subnet must be 0..255");
  std::string base = "tb" + std::to_string(g_counter.fetch_add(1));
  a_ = {&a, base + "a", "198.18." + std::to_string(subnet) + ".1",
        "2001:db8:" + std::to_string(subnet) + "::1"};
  b_ = {&b, base + "b", "198.18." + std::to_string(subnet) + ".2",
        "2001:db8:" + std::to_string(subnet) + "::2"};
  testbed::runChecked({ipBin(), "link", "add", a_.dev, "netns", a.name(), "type", "veth", "peer", "name",
                       b_.dev, "netns", b.name()});
  for (const LinkEnd* e : {&a_, &b_}) {
    e->ns->addAddress(e->dev, e->ipv4 + "/24");
    e->ns->addAddress(e->dev, e->ipv6 + "/64");
    e->ns->ip({"link", "set", e->dev, "up"});
  }
}

TunDevice::TunDevice(const Netns& ns, const std::string& ipv4Cidr, const std::string& ipv6Cidr, int mtu) {
  name_ = "tbtun" + std::to_string(g_counter.fetch_add(1));
  ns.enter([&] {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      close(fd);
      throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(e));
    }
    fd_ = fd;
  });
  try {
    ns.ip({"link", "set", name_, "mtu", std::to_string(mtu), "up"});
    if (!ipv4Cidr.empty()) ns.addAddress(name_, ipv4Cidr);
    if (!ipv6Cidr.empty()) ns.addAddress(name_, ipv6Cidr);
  } catch (...) {
    close(fd_);
    throw;
  }
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) close(fd_);
}

int TunDevice::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace zavo::testbed
