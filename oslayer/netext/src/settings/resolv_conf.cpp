#include "zavo/netext/dns_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zavo::netext {

namespace fs = std::filesystem;

std::string toString(DnsClaim claim) {
  return claim == DnsClaim::tunnel ? "tunnel" : "dnsRelay";
}

namespace {

constexpr const char* kBackupMagic = "zavo-resolv-backup 1";
constexpr std::size_t kMaxNameservers = 3;  // what the resolver reads

std::optional<DnsClaim> claimFromText(const std::string& s) {
  if (s == "tunnel") return DnsClaim::tunnel;
  if (s == "dnsRelay") return DnsClaim::dnsRelay;
  return std::nullopt;
}

bool isNumericAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isPlainDomain(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  return std::all_of(d.begin(), d.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

int syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

int writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes `data` to `tmp`, synced, with `mode`.
int writeTemp(const fs::path& tmp, const std::string& data, mode_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  ::fchmod(fd, mode);
  int e = writeAll(fd, data);
  if (!e && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e) ::unlink(tmp.c_str());
  return e;
}

// Durable replace of a state file of ours.
int writeDurable(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  if (int e = writeTemp(tmp, data, 0600)) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  return syncDirectory(path.parent_path());
}

// Replaces resolv.conf: by rename, or in place where it is a mount point
// (rename onto it fails with EBUSY).
int replaceResolvConf(const fs::path& path, const std::string& data, mode_t mode) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".zavo-tmp");
  if (int e = writeTemp(tmp, data, mode)) return e;
  if (::rename(tmp.c_str(), path.c_str()) == 0) return syncDirectory(path.parent_path());
  const int renameError = errno;
  ::unlink(tmp.c_str());
  if (renameError != EBUSY && renameError != EXDEV) return renameError;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = writeAll(fd, data);
  if (!e && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  return e;
}

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

struct Backup {
  enum class Kind { file, link, absent } kind = Kind::absent;
  mode_t mode = 0644;
  std::string target;   // link
  std::string content;  // file
};

std::string encode(const Backup& b) {
  std::string s = std::string(kBackupMagic) + "\n";
  switch (b.kind) {
    case Backup::Kind::file: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(b.mode & 07777));
      s += std::string("file ") + mode + "\n" + b.content;
      break;
    }
    case Backup::Kind::link: s += "link\n" + b.target; break;
    case Backup::Kind::absent: s += "absent\n"; break;
  }
  return s;
}

std::optional<Backup> decode(const std::string& s) {
  const auto l1 = s.find('\n');
  if (l1 == std::string::npos || s.substr(0, l1) != kBackupMagic) return std::nullopt;
  const auto l2 = s.find('\n', l1 + 1);
  if (l2 == std::string::npos) return std::nullopt;
  const std::string head = s.substr(l1 + 1, l2 - l1 - 1);
  const std::string rest = s.substr(l2 + 1);
  Backup b;
  if (head.rfind("file ", 0) == 0) {
    b.kind = Backup::Kind::file;
    try {
      b.mode = static_cast<mode_t>(std::stoul(head.substr(5), nullptr, 8)) & 07777;
    } catch (...) {
      return std::nullopt;
    }
    b.content = rest;
  } else if (head == "link") {
    if (rest.empty()) return std::nullopt;
    b.kind = Backup::Kind::link;
    b.target = rest;
  } else if (head == "absent") {
    b.kind = Backup::Kind::absent;
  } else {
    return std::nullopt;
  }
  return b;
}

}  // namespace

ResolvConfBackend::ResolvConfBackend(fs::path resolvConf, fs::path stateDir)
    : resolvConf_(std::move(resolvConf)), stateDir_(std::move(stateDir)) {}

std::optional<std::string> ResolvConfBackend::contentFor(const NEDNSSettings& settings) {
  const bool searches = settings.searchDomains && !settings.searchDomains->empty();
  if (!settings.matchesAllDomains() && !searches) return std::nullopt;
  std::vector<std::string> servers;
  for (const auto& s : settings.servers()) {
    if (!isNumericAddress(s)) {
      spdlog::warn("resolv.conf: DNS server left out, not a numeric address ({} bytes)", s.size());
      continue;
    }
    if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
  }
  if (servers.empty()) return std::nullopt;
  if (servers.size() > kMaxNameservers) servers.resize(kMaxNameservers);
  std::vector<std::string> search;
  auto addSearch = [&](const std::string& d) {
    std::string name = d;
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!isPlainDomain(name)) {
      spdlog::warn("resolv.conf: search domain left out, not a plain domain name");
      return;
    }
    if (std::find(search.begin(), search.end(), name) == search.end()) search.push_back(name);
  };
  if (settings.searchDomains)
    for (const auto& d : *settings.searchDomains) addSearch(d);
  std::string out = "# Written by the Zavo tunnel while it is up; the system's own file comes back when it ends.\n";
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  if (!search.empty()) {
    out += "search";
    for (const auto& d : search) out += " " + d;
    out += "\n";
  }
  return out;
}

bool ResolvConfBackend::hasBackup() const {
  std::error_code ec;
  return fs::exists(stateDir_ / "resolv.conf.backup", ec);
}

std::vector<DnsClaim> ResolvConfBackend::claims() const {
  std::vector<DnsClaim> out;
  std::string stack;
  if (!readFile(stateDir_ / "resolv.conf.claims", stack)) return out;
  std::istringstream in(stack);
  std::string line;
  while (std::getline(in, line))
    if (auto c = claimFromText(line)) out.push_back(*c);
  return out;
}

int ResolvConfBackend::apply(DnsClaim claim, const NEDNSSettings& settings, int, std::string* detail) {
  const auto content = contentFor(settings);
  if (!content) {
    spdlog::warn(
        "resolv.conf cannot send only some names to the {} servers: left unchanged, those names use the "
        "system's servers",
        toString(claim));
    return release(claim, 0, detail);
  }
  spdlog::warn("resolv.conf cannot route by domain: every name now goes to the {} servers", toString(claim));
  std::error_code ec;
  fs::create_directories(stateDir_, ec);
  if (!hasBackup()) {
    Backup b;
    struct stat st {};
    if (::lstat(resolvConf_.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      b.kind = Backup::Kind::absent;
    } else if (S_ISLNK(st.st_mode)) {
      b.kind = Backup::Kind::link;
      b.target = fs::read_symlink(resolvConf_, ec).string();
      if (ec) return ec.value();
    } else {
      b.kind = Backup::Kind::file;
      b.mode = st.st_mode & 07777;
      if (!readFile(resolvConf_, b.content)) return EIO;
    }
    // The backup is on disk before the file changes.
    if (int e = writeDurable(stateDir_ / "resolv.conf.backup", encode(b))) {
      if (detail) *detail = std::string("cannot write the resolv.conf backup: ") + std::strerror(e);
      return e;
    }
  }
  if (int e = writeDurable(stateDir_ / ("resolv.conf.claim-" + toString(claim)), *content)) return e;
  auto stack = claims();
  if (std::find(stack.begin(), stack.end(), claim) == stack.end()) {
    stack.push_back(claim);
    std::string text;
    for (auto c : stack) text += toString(c) + "\n";
    if (int e = writeDurable(stateDir_ / "resolv.conf.claims", text)) return e;
  }
  return writeTop(detail);
}

int ResolvConfBackend::release(DnsClaim claim, int, std::string* detail) {
  auto stack = claims();
  const auto it = std::find(stack.begin(), stack.end(), claim);
  if (it == stack.end()) {
    // No claim of ours: a backup left without claims still goes back.
    if (stack.empty() && hasBackup()) return writeTop(detail);
    return 0;
  }
  stack.erase(it);
  std::string text;
  for (auto c : stack) text += toString(c) + "\n";
  if (int e = writeDurable(stateDir_ / "resolv.conf.claims", text)) return e;
  std::error_code ec;
  fs::remove(stateDir_ / ("resolv.conf.claim-" + toString(claim)), ec);
  return writeTop(detail);
}

int ResolvConfBackend::recover(DnsClaim claim, std::string* detail) {
  return release(claim, 0, detail);
}

int ResolvConfBackend::writeTop(std::string* detail) {
  const auto stack = claims();
  if (!stack.empty()) {
    std::string content;
    if (!readFile(stateDir_ / ("resolv.conf.claim-" + toString(stack.back())), content)) return EIO;
    const int e = replaceResolvConf(resolvConf_, content, 0644);
    if (e && detail) *detail = std::string("cannot write resolv.conf: ") + std::strerror(e);
    return e;
  }
  std::string raw;
  if (!readFile(stateDir_ / "resolv.conf.backup", raw)) return 0;
  const auto backup = decode(raw);
  if (!backup) {
    // Keep the damaged backup for a person to look at; never write garbage.
    spdlog::error("resolv.conf backup is damaged; left in place at {}", (stateDir_ / "resolv.conf.backup").string());
    if (detail) *detail = "resolv.conf backup is damaged";
    return EINVAL;
  }
  int e = 0;
  switch (backup->kind) {
    case Backup::Kind::file: e = replaceResolvConf(resolvConf_, backup->content, backup->mode); break;
    case Backup::Kind::link: {
      const fs::path tmp = resolvConf_.parent_path() / ("." + resolvConf_.filename().string() + ".zavo-link");
      ::unlink(tmp.c_str());
      if (::symlink(backup->target.c_str(), tmp.c_str()) != 0) {
        e = errno;
      } else if (::rename(tmp.c_str(), resolvConf_.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
      } else {
        e = syncDirectory(resolvConf_.parent_path());
      }
      break;
    }
    case Backup::Kind::absent:
      if (::unlink(resolvConf_.c_str()) != 0 && errno != ENOENT) e = errno;
      break;
  }
  if (e) {
    if (detail) *detail = std::string("cannot restore resolv.conf: ") + std::strerror(e);
    return e;
  }
  std::error_code ec;
  fs::remove(stateDir_ / "resolv.conf.backup", ec);
  syncDirectory(stateDir_);
  return 0;
}

}  // namespace zavo::netext
