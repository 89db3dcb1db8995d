#include "sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <nftables/libnftables.h>

#include "errors.hpp"

namespace zavo::posture::kit {

namespace {

constexpr size_t kMaxDpkgStatus = 256u << 20;
constexpr size_t kMaxSmallFile = 1u << 20;
constexpr size_t kMaxProcesses = 1u << 20;

std::optional<std::string> readLink(const fs::path& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string firstLine(std::string s) {
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

std::vector<std::string> listDir(const fs::path& dir, bool mustExist) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (!mustExist && errno == ENOENT) return out;
    throw sourceError("cannot list " + dir.string() + ": " + std::strerror(errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool DiskEncryption::fullyEncrypted() const {
  size_t counted = 0;
  for (const auto& l : locations) {
    if (l.path == "/boot" || l.path == "/boot/efi") continue;
    if (l.state != "encrypted") return false;
    ++counted;
  }
  return counted > 0;
}

bool Sources::exists(const std::string& abs) const {
  struct stat st {};
  return ::stat(at(abs).c_str(), &st) == 0;
}

std::optional<std::string> Sources::readFile(const std::string& abs, size_t max, bool optional) const {
  fs::path p = at(abs);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (optional && errno == ENOENT) return std::nullopt;
    throw sourceError("cannot read " + abs + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw sourceError("cannot read " + abs + ": " + std::strerror(e));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > max) {
      ::close(fd);
      throw sourceError(abs + " is larger than " + std::to_string(max) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

DpkgDatabase Sources::dpkg() const {
  return parseDpkgStatus(*readFile("/var/lib/dpkg/status", kMaxDpkgStatus));
}

std::vector<ProcessInfo> Sources::processes() const {
  std::vector<ProcessInfo> out;
  fs::path proc = at("/proc");
  for (const auto& name : listDir(proc, true)) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (out.size() >= kMaxProcesses) break;
    fs::path dir = proc / name;
    // A process that ends while we look, or a kernel thread, has no exe.
    auto exe = readLink(dir / "exe");
    if (!exe) continue;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::stol(name.substr(0, 9)));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->size() > kDeleted.size() && exe->compare(exe->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe->resize(exe->size() - kDeleted.size());
    p.exe = std::move(*exe);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    p.uid = st.st_uid;
    int fd = ::open((dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0) {
        std::string_view all(buf, static_cast<size_t>(n));
        size_t z = all.find('\0');
        if (z != std::string_view::npos) {
          std::string_view rest = all.substr(z + 1);
          p.arg1 = std::string(rest.substr(0, rest.find('\0')));
        }
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

AptConfig Sources::aptConfig() const {
  AptConfig cfg;
  // APT reads the parts directory in name order, then the main file. Names
  // with characters outside [A-Za-z0-9_.-] or an extension other than .conf
  // (backups, .dpkg-old and the like) are ignored, as APT does.
  for (const auto& name : listDir(at("/etc/apt/apt.conf.d"), false)) {
    if (!std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        }))
      continue;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot) != ".conf") continue;
    struct stat st {};
    if (::stat(at("/etc/apt/apt.conf.d/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    parseAptConfig(*readFile("/etc/apt/apt.conf.d/" + name, kMaxSmallFile), cfg);
  }
  if (auto main = readFile("/etc/apt/apt.conf", kMaxSmallFile, true)) parseAptConfig(*main, cfg);
  return cfg;
}

std::optional<std::string> Sources::blockDeviceOf(const MountEntry& m) const {
  fs::path sysBlock = at("/sys/class/block");
  auto isBlock = [&](const std::string& n) {
    struct stat st {};
    return !n.empty() && n.find('/') == std::string::npos && n != "." && n != ".." &&
           ::stat((sysBlock / n).c_str(), &st) == 0;
  };
  if (m.major != 0) {
    if (auto link = readLink(at("/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor)))) {
      std::string n = fs::path(*link).filename();
      if (isBlock(n)) return n;
    }
  }
  const std::string& src = m.source;
  if (src.rfind("/dev/", 0) != 0 || src.find("/../") != std::string::npos) return std::nullopt;
  if (src.rfind("/dev/mapper/", 0) == 0) {
    std::string want = src.substr(12);
    for (const auto& n : listDir(sysBlock, true))
      if (auto name = readFile("/sys/class/block/" + n + "/dm/name", 4096, true); name && firstLine(*name) == want)
        return n;
  }
  // /dev/disk/by-*/… and other links name their device by their target.
  if (auto link = readLink(at(src))) {
    std::string n = fs::path(*link).filename();
    if (isBlock(n)) return n;
  }
  std::string n = fs::path(src).filename();
  if (isBlock(n)) return n;
  return std::nullopt;
}

DiskEncryption Sources::diskEncryption() const {
  constexpr int kMaxStackDepth = 16;
  DiskEncryption out;
  std::vector<MountEntry> mounts = parseMountinfo(*readFile("/proc/self/mountinfo", 16u << 20));
  auto dmUuid = [&](const std::string& dev) {
    auto u = readFile("/sys/class/block/" + dev + "/dm/uuid", 4096, true);
    return u ? firstLine(*u) : std::string();
  };
  for (const auto& n : listDir(at("/sys/class/block"), true))
    if (dmUuid(n).rfind("CRYPT-", 0) == 0) out.active = true;

  static const std::set<std::string> kImages = {"squashfs", "erofs", "iso9660", "cramfs", "udf"};
  std::vector<Location> locations;
  for (const auto& m : mounts) {
    if (m.root != "/") continue;  // a bind mount of a sub-tree repeats a location
    if (kImages.count(m.fsType)) continue;
    auto dev = blockDeviceOf(m);
    if (!dev) continue;
    // Follow the stack down from the mounted device.
    std::string state = "unencrypted";
    std::set<std::string> seen{*dev};
    std::vector<std::pair<std::string, int>> todo{{*dev, 0}};
    while (!todo.empty()) {
      auto [d, depth] = todo.back();
      todo.pop_back();
      if (dmUuid(d).rfind("CRYPT-", 0) == 0) {
        auto s = readFile("/sys/class/block/" + d + "/dm/suspended", 64, true);
        if (s && firstLine(*s) == "1") {
          state = "suspended";
        } else if (state != "suspended") {
          state = "encrypted";
        }
      }
      if (depth >= kMaxStackDepth) continue;
      for (const auto& s : listDir(at("/sys/class/block/" + d + "/slaves"), false))
        if (seen.insert(s).second) todo.push_back({s, depth + 1});
    }
    // A later mount on the same point hides the earlier one.
    auto same = std::find_if(locations.begin(), locations.end(), [&](const Location& l) { return l.path == m.mountPoint; });
    if (same != locations.end()) locations.erase(same);
    locations.push_back({m.mountPoint, state});
  }
  out.locations = std::move(locations);
  return out;
}

NftRuleset Sources::nftRuleset() {
  // libnftables keeps parser state that is not known to be safe to share
  // between contexts on several threads: one listing at a time.
  static std::mutex listing;
  std::lock_guard<std::mutex> lock(listing);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) throw sourceError("nftables: cannot create a context");
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  int rc = nft_run_cmd_from_buffer(ctx, "list ruleset");
  // Each get hands the buffer over and starts it afresh: take it once.
  const char* o = nft_ctx_get_output_buffer(ctx);
  const char* e = nft_ctx_get_error_buffer(ctx);
  std::string out = o ? o : "", err = e ? e : "";
  nft_ctx_free(ctx);
  if (rc != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    throw sourceError("nftables: listing the ruleset was refused" + (err.empty() ? std::string() : ": " + err));
  }
  if (out.empty()) return NftRuleset{};
  return parseNftRuleset(out);
}

}  // namespace zavo::posture::kit
