#include "zavo/machine/machine.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zavo::machine {
namespace fs = std::filesystem;

namespace {

fs::path below(const fs::path& root, std::string_view dir, std::string_view rel) {
  return root / fs::path(dir) / fs::path(rel);
}

// Small system files only: anything larger is not what we are looking for.
std::optional<std::string> readSmallFile(const fs::path& p, std::size_t limit = 64 * 1024) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(limit + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > limit) return std::nullopt;
  s.resize(n);
  return s;
}

std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Shell-style value of an os-release or machine-info line.
std::string unquote(std::string v) {
  v = trim(std::move(v));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

std::map<std::string, std::string> parseAssignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[trim(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  return out;
}

std::string formatMac(const unsigned char* b, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{}{:02x}", i ? ":" : "", b[i]);
  return s;
}

// ------------------------------------------------------------ rtnetlink

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    timeval tv{2, 0};  // a dump that stalls ends as a failure
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends a dump request and hands each answer message to `each`. False on failure.
  template <class Body, class F>
  bool dump(std::uint16_t type, const Body& body, F&& each) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr h;
      Body b;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.b = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != 1) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        each(h);
      }
      if (n == 0) return false;
    }
  }

 private:
  int fd_;
};

}  // namespace

fs::path SystemFiles::sys(std::string_view rel) const { return below(root, "sys", rel); }
fs::path SystemFiles::etc(std::string_view rel) const { return below(root, "etc", rel); }
fs::path SystemFiles::usrLib(std::string_view rel) const { return below(root, "usr/lib", rel); }

std::optional<std::string> dmiField(std::string_view field, const SystemFiles& files) {
  if (field.empty() || field.find('/') != std::string_view::npos || field == "." || field == "..") return std::nullopt;
  auto text = readSmallFile(files.sys("class/dmi/id") / std::string(field), 4096);
  if (!text) return std::nullopt;
  std::string v = trim(*text);
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> productUUID(const SystemFiles& files) {
  auto v = dmiField("product_uuid", files);
  if (!v) return std::nullopt;
  std::string u = upper(*v);
  // 8-4-4-4-12 hexadecimal groups.
  if (u.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? u[i] != '-' : !std::isxdigit(static_cast<unsigned char>(u[i]))) return std::nullopt;
  }
  std::string digits = u;
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  if (digits.find_first_not_of('0') == std::string::npos || digits.find_first_not_of('F') == std::string::npos)
    return std::nullopt;
  return u;
}

std::optional<std::string> machineId(const SystemFiles& files) {
  auto text = readSmallFile(files.etc("machine-id"), 4096);
  if (!text) return std::nullopt;
  std::string id = trim(*text);
  if (id.size() != 32 || !isHex(id)) return std::nullopt;
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (id.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return id;
}

std::optional<std::string> systemUUID(const SystemFiles& files) {
  if (auto u = productUUID(files)) return u;
  auto id = machineId(files);
  if (!id) return std::nullopt;
  const std::string& s = *id;
  return upper(s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20));
}

std::string OsRelease::get(std::string_view key, std::string_view fallback) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string(fallback) : it->second;
}

OsRelease osRelease(const SystemFiles& files) {
  OsRelease r;
  auto text = readSmallFile(files.etc("os-release"));
  if (!text) text = readSmallFile(files.usrLib("os-release"));
  if (text) r.fields = parseAssignments(*text);
  return r;
}

std::optional<std::string> prettyHostname(const SystemFiles& files) {
  auto text = readSmallFile(files.etc("machine-info"));
  if (!text) return std::nullopt;
  auto fields = parseAssignments(*text);
  auto it = fields.find("PRETTY_HOSTNAME");
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  Netlink nl;
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  const bool ok = nl.dump(RTM_GETLINK, req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    Interface i;
    i.index = ifi->ifi_index;
    i.type = ifi->ifi_type;
    i.up = (ifi->ifi_flags & IFF_UP) != 0;
    i.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
      const auto size = RTA_PAYLOAD(a);
      if (a->rta_type == IFLA_IFNAME) {
        i.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
      } else if (a->rta_type == IFLA_ADDRESS && size == 6) {
        if (std::any_of(data, data + 6, [](unsigned char b) { return b != 0; })) i.mac = formatMac(data, 6);
      } else if (a->rta_type == IFLA_LINKINFO) {
        int ilen = static_cast<int>(size);
        for (auto* n = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(n, ilen); n = RTA_NEXT(n, ilen))
          if (n->rta_type == IFLA_INFO_KIND)
            i.kind.assign(static_cast<const char*>(RTA_DATA(n)), strnlen(static_cast<const char*>(RTA_DATA(n)), RTA_PAYLOAD(n)));
      }
    }
    out.push_back(std::move(i));
  });
  if (!ok) return {};
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

bool isPhysical(const Interface& i) { return i.type == ARPHRD_ETHER && !i.loopback && i.kind.empty(); }

bool isTunnel(const Interface& i) {
  if (i.loopback) return false;
  static const char* const kTunnelKinds[] = {"tun", "wireguard", "ipip", "gre", "gretap", "sit", "vti", "vti6", "ip6tnl", "ip6gre"};
  for (const char* k : kTunnelKinds)
    if (i.kind == k) return true;
  return i.type != ARPHRD_ETHER;
}

std::optional<std::string> macAddress(std::string_view interfaceName) {
  if (interfaceName.empty()) return std::nullopt;
  for (const auto& i : interfaces())
    if (i.name == interfaceName) return i.mac;
  return std::nullopt;
}

std::vector<Route> ipv4Routes() {
  std::vector<Route> out;
  Netlink nl;
  rtmsg req{};
  req.rtm_family = AF_INET;
  const bool ok = nl.dump(RTM_GETROUTE, req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
    Route r;
    r.table = rt->rtm_table;
    r.destinationLength = rt->rtm_dst_len;
    r.destination = "0.0.0.0";
    int len = static_cast<int>(RTM_PAYLOAD(h));
    char text[INET_ADDRSTRLEN];
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto size = RTA_PAYLOAD(a);
      switch (a->rta_type) {
        case RTA_TABLE:
          if (size >= 4) std::memcpy(&r.table, RTA_DATA(a), 4);
          break;
        case RTA_OIF:
          if (size >= 4) std::memcpy(&r.outputInterface, RTA_DATA(a), 4);
          break;
        case RTA_PRIORITY:
          if (size >= 4) std::memcpy(&r.priority, RTA_DATA(a), 4);
          break;
        case RTA_DST:
          if (size == 4 && ::inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) r.destination = text;
          break;
        case RTA_GATEWAY:
          if (size == 4 && ::inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) r.gateway = text;
          break;
        default: break;
      }
    }
    if (r.table == RT_TABLE_MAIN) out.push_back(std::move(r));
  });
  if (!ok) return {};
  return out;
}

std::optional<std::string> defaultGateway() {
  const auto routes = ipv4Routes();
  if (routes.empty()) return std::nullopt;
  const auto links = interfaces();
  for (const auto& r : routes) {
    if (r.destinationLength != 0 || !r.gateway) continue;
    auto link = std::find_if(links.begin(), links.end(), [&](const Interface& i) { return i.index == r.outputInterface; });
    if (link == links.end() || isTunnel(*link)) continue;
    return r.gateway;
  }
  return std::nullopt;
}

std::optional<std::string> primaryMacAddress() {
  const auto links = interfaces();
  for (const auto& i : links)
    if (isPhysical(i) && i.mac) return i.mac;
  for (const auto& r : ipv4Routes()) {
    if (r.destinationLength != 0) continue;
    auto link = std::find_if(links.begin(), links.end(), [&](const Interface& i) { return i.index == r.outputInterface; });
    if (link != links.end() && link->type == ARPHRD_ETHER && !isTunnel(*link) && link->mac) return link->mac;
  }
  return std::nullopt;
}

}  // namespace zavo::machine
