#include "zavo/sysconfig/dns_config.hpp"

#include "zavo/paths/paths.hpp"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace zavo::sysconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxConfigFile = 256 * 1024;

bool isNumericAddress(std::string_view text) {
  if (text.empty() || text.size() >= 64) return false;
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  const auto pct = s.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 >= s.size()) return false;
    s.resize(pct);
  }
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s(kMaxConfigFile, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    constexpr std::string_view kw = "nameserver";
    if (line.substr(0, kw.size()) != kw || line.size() == kw.size()) return;
    if (line[kw.size()] != ' ' && line[kw.size()] != '\t') return;
    std::string_view rest = trim(line.substr(kw.size()));
    const auto sp = rest.find_first_of(" \t#;");
    if (sp != std::string_view::npos) rest = rest.substr(0, sp);
    if (isNumericAddress(rest)) out.emplace_back(rest);
  });
  return out;
}

std::optional<std::string> stateFileValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  forEachLine(text, [&](std::string_view line) {
    if (found) return;
    line = trim(line);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      found = std::string(line.substr(key.size() + 1));
  });
  return found;
}

std::vector<std::string> parseServerList(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = value.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = value.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = value.substr(start, end - start);
    pos = end;
    if (const auto hash = entry.find('#'); hash != std::string_view::npos) entry = entry.substr(0, hash);
    std::string_view address;
    if (!entry.empty() && entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string_view::npos) continue;
      address = entry.substr(1, close - 1);
    } else {
      address = entry;
      if (const auto pct = address.find('%'); pct != std::string_view::npos) address = address.substr(0, pct);
      // One colon: IPv4 with a port. More: a bare IPv6 address.
      if (const auto colon = address.find(':');
          colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos)
        address = address.substr(0, colon);
    }
    if (const auto pct = address.find('%'); pct != std::string_view::npos) address = address.substr(0, pct);
    if (isNumericAddress(address) && address.find('%') == std::string_view::npos) out.emplace_back(address);
  }
  return out;
}

DnsConfiguration readDnsConfiguration(const std::vector<int>& linkIndexes) {
  DnsConfiguration c;
  const fs::path root = paths::root();
  const fs::path resolveDir = root / "run/systemd/resolve";
  std::error_code ec;
  c.resolvedRunning = fs::exists(resolveDir / "io.systemd.Resolve", ec);
  if (c.resolvedRunning) {
    c.globalServers = parseResolvConf(readFile(resolveDir / "resolv.conf"));
    for (int index : linkIndexes) {
      const std::string name = std::to_string(index);
      // Servers set over the bus (NetworkManager, our tunnel) are kept by
      // resolved itself; networkd keeps those of the links it manages.
      std::vector<std::string> servers;
      if (auto v = stateFileValue(readFile(resolveDir / "netif" / name), "SERVERS")) servers = parseServerList(*v);
      if (servers.empty())
        if (auto v = stateFileValue(readFile(root / "run/systemd/netif/links" / name), "DNS"))
          servers = parseServerList(*v);
      if (!servers.empty()) c.linkServers[index] = std::move(servers);
    }
  }
  if (c.globalServers.empty()) {
    for (auto& s : parseResolvConf(readFile(root / "etc/resolv.conf")))
      // resolved's stub is no upstream server.
      if (!(c.resolvedRunning && (s == "127.0.0.53" || s == "127.0.0.54"))) c.globalServers.push_back(std::move(s));
  }
  return c;
}

}  // namespace zavo::sysconfig
