// Device-posture cache: signed file per location, atomic replacement under a
// lock file, per-installation digest key.
#include "posture/zavo_dev_posture_cache.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <zavo/paths/paths.hpp>

#include "base/rt.hpp"
#include "zavolib/zavo_log.h"

#define DLOG(level, ...) ZLOGF(dpCache, (level), __func__, __VA_ARGS__)

namespace zavo {

static_assert(std::char_traits<char>::length(SignedJson::kFixedText) == 23);

namespace {

const char* slotName(int type) { return type == DP_CACHE_LOCATION_USER ? "User" : "System"; }

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string timeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm parts{};
  char out[40] = "?";
  if (gmtime_r(&tt, &parts) != nullptr) std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return out;
}

std::string hexText(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

bool writeAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// An open directory and, inside it, the lock file held exclusively for as
// long as the object lives. Every file operation goes through the directory
// descriptor, so a folder that is swapped for a link meanwhile changes nothing.
class LockedFolder {
 public:
  LockedFolder(const std::string& folder, std::chrono::milliseconds wait, std::optional<uid_t> owner,
               std::optional<gid_t> group) {
    dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) throw std::runtime_error(sysError("failed opening cache folder"));
    lock_ = ::openat(dir_, DevPostureCache::kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0) {
      const std::string e = sysError("failed opening lock file");
      ::close(dir_);
      throw std::runtime_error(e);
    }
    if (owner) (void)!::fchown(lock_, *owner, group.value_or(static_cast<gid_t>(-1)));
    // Bounded: a holder that never lets go makes this access fail, not hang.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        ::close(lock_);
        ::close(dir_);
        throw std::runtime_error("failed locking cache file");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~LockedFolder() {
    ::flock(lock_, LOCK_UN);
    ::close(lock_);
    ::close(dir_);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  int dir() const { return dir_; }

 private:
  int dir_ = -1;
  int lock_ = -1;
};

int64_t wallClockSec() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

// ------------------------------------------------------------------ key

std::string dpCacheKeyPath() { return (paths::stateDir() / "dp_cache.key").string(); }

std::optional<DpCacheKey> loadOrCreateDpCacheKey(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<DpCacheKey> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    DpCacheKey fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return fail("no random bytes for the key");
    uint8_t nonce[8];
    RAND_bytes(nonce, sizeof nonce);
    const std::string tmp = path + ".tmp." + hexText(nonce, sizeof nonce);
    const int w = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (w < 0) return fail(sysError("failed creating the signing key"));
    const bool ok = writeAll(w, fresh.data(), fresh.size()) && ::fsync(w) == 0;
    ::close(w);
    // link() never replaces: when another process created the key first,
    // both use that one.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      const std::string e = sysError("failed storing the signing key");
      ::unlink(tmp.c_str());
      return fail(e);
    }
    ::unlink(tmp.c_str());
    if (!ok) return fail("failed writing the signing key");
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return fail(sysError("failed opening the signing key"));
  struct stat st{};
  DpCacheKey key{};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = sysError("failed reading the signing key");
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    why = "signing key file must be a regular file of this user with mode 0600";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    why = "signing key file has the wrong size";
  } else if (::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    why = "failed reading the signing key";
  }
  ::close(fd);
  if (!why.empty()) return fail(why);
  return key;
}

// ---------------------------------------------------------- signed json

std::string SignedJson::digest(const nlohmann::json& body) const {
  const std::string text = std::string(kFixedText) + deviceId_ + body.dump();
  uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const uint8_t*>(text.data()),
       text.size(), mac, &len);
  return hexText(mac, len);
}

nlohmann::json SignedJson::sign_and_wrap(const nlohmann::json& body) const {
  return nlohmann::json{{"body", body}, {"hash", digest(body)}};
}

std::optional<nlohmann::json> SignedJson::verify_hash_and_unwrap(const nlohmann::json& doc) const {
  if (!doc.is_object() || !doc.contains("body") || !doc.contains("hash")) throw std::runtime_error("missing body or hash");
  const nlohmann::json& hash = doc.at("hash");
  if (!hash.is_string()) throw std::runtime_error("hash is not a string");
  const std::string expected = digest(doc.at("body"));
  const std::string& got = hash.get_ref<const std::string&>();
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0) return std::nullopt;
  return doc.at("body");
}

// ---------------------------------------------------------------- cache

DevPostureCache::DevPostureCache() : DevPostureCache(Options{}) {}

DevPostureCache::DevPostureCache(Options options) : opt_(std::move(options)) {
  if (!opt_.key) opt_.key = [](std::string* error) { return loadOrCreateDpCacheKey(dpCacheKeyPath(), error); };
  if (!opt_.clock) opt_.clock = wallClockSec;
}

std::string DevPostureCache::filePath(int type) const {
  std::lock_guard lock(mu_);
  return (type == 0 || type == 1) ? slots_[type].path : std::string();
}

int DevPostureCache::currentLocation() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DevPostureCache::setLocation(const char* folder, int type) {
  std::lock_guard lock(mu_);
  if (folder == nullptr || (type != 0 && type != 1)) {
    DLOG(3, "path is null or wrong type received");
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) DLOG(4, "failed creating device posture directory for %s %s", slotName(type), ec.message().c_str());
  }
  slots_[type].folder = folder;
  slots_[type].path = (std::filesystem::path(folder) / kFileName).string();
  current_ = type;
  DLOG(2, "device posture location for %s is %s", slotName(type), slots_[type].path.c_str());
}

void DevPostureCache::setDeviceId(const char* deviceId) {
  if (deviceId == nullptr) return;
  DLOG(2, "device_id was set [%s]", deviceId);
  if (deviceId[0] == '\0') return;
  std::lock_guard lock(mu_);
  deviceId_ = deviceId;
}

std::optional<DpCacheKey> DevPostureCache::keyLocked(std::string* error) {
  if (!key_) key_ = opt_.key(error);
  return key_;
}

void DevPostureCache::writeSlot(int type, const std::string& doc) {
  const Slot& slot = slots_[type];
  if (slot.path.empty()) throw std::runtime_error(std::string("no location for ") + slotName(type));
  // The User file belongs to the user who owns its folder (root writes it).
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  if (type == DP_CACHE_LOCATION_USER && ::geteuid() == 0) {
    struct stat st{};
    if (::stat(slot.folder.c_str(), &st) == 0) {
      owner = st.st_uid;
      group = st.st_gid;
    }
  }
  LockedFolder folder(slot.folder, opt_.lockWait, owner, group);
  uint8_t nonce[8];
  RAND_bytes(nonce, sizeof nonce);
  const std::string tmp = std::string(".") + kFileName + "." + hexText(nonce, sizeof nonce);
  const int fd = ::openat(folder.dir(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(sysError("failed opening cache file"));
  bool ok = writeAll(fd, doc.data(), doc.size());
  if (ok && owner) ok = ::fchown(fd, *owner, group.value_or(static_cast<gid_t>(-1))) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::renameat(folder.dir(), tmp.c_str(), folder.dir(), kFileName) != 0) {
    errno = ok ? errno : saved;
    const std::string e = sysError("failed writing cache file");
    ::unlinkat(folder.dir(), tmp.c_str(), 0);
    throw std::runtime_error(e);
  }
}

void DevPostureCache::write(const uint8_t* pb, int32_t len, uint32_t version, uint64_t products) {
  if (pb == nullptr || len < 1) {
    DLOG(2, "nothing to cache. returning");
    return;
  }
  if (len < kMinReportLen) {
    DLOG(2, "pb_len: %d is too small. returning", len);
    return;
  }
  if (static_cast<size_t>(len) > kMaxReportLen) {
    DLOG(3, "pb_len: %d is too large to cache. returning", len);
    return;
  }
  std::lock_guard lock(mu_);
  DLOG(2, "writing data to cache pb_len: %d version: %u", len, version);
  try {
    std::string error;
    const std::optional<DpCacheKey> key = keyLocked(&error);
    if (!key) throw std::runtime_error(error.empty() ? "no signing key" : error);
    const nlohmann::json body = {{"collection_time", opt_.clock()},
                                 {"dp_pb", rt::base64_encode(pb, static_cast<size_t>(len))},
                                 {"products", products},
                                 {"version", version}};
    const std::string doc = SignedJson(*key, deviceId_).sign_and_wrap(body).dump();
    writeSlot(DP_CACHE_LOCATION_SYSTEM, doc);
    writeSlot(DP_CACHE_LOCATION_USER, doc);
  } catch (const std::exception& e) {
    DLOG(4, "write to cache failed [%s]", e.what());
  }
}

bool DevPostureCache::read(uint8_t* dst, size_t capacity, int32_t* len, uint32_t version, uint64_t products) {
  if (dst == nullptr || len == nullptr) {
    DLOG(3, "pb_data is null, returning");
    return false;
  }
  DLOG(1, "reading cache file");
  std::lock_guard lock(mu_);
  const Slot& slot = slots_[current_];
  struct stat st{};
  if (slot.path.empty() || ::lstat(slot.path.c_str(), &st) != 0) {
    DLOG(2, "device posture file not found %s", slot.path.c_str());
    return false;
  }
  try {
    std::string error;
    const std::optional<DpCacheKey> key = keyLocked(&error);
    if (!key) {
      // Without the key nothing can be trusted, and nothing is removed.
      DLOG(3, "cannot verify the cache: %s", error.c_str());
      return false;
    }
    std::string text;
    {
      LockedFolder folder(slot.folder, opt_.lockWait, std::nullopt, std::nullopt);
      DLOG(2, "parsing file");
      const int fd = ::openat(folder.dir(), kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error(sysError("failed opening cache file"));
      struct stat fst{};
      if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || static_cast<size_t>(fst.st_size) > kMaxFileSize) {
        ::close(fd);
        throw std::runtime_error("cache file is not a regular file of at most 512 KiB");
      }
      text.resize(static_cast<size_t>(fst.st_size));
      size_t got = 0;
      while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      text.resize(got);
    }
    const nlohmann::json doc = nlohmann::json::parse(text);
    const std::optional<nlohmann::json> body = SignedJson(*key, deviceId_).verify_hash_and_unwrap(doc);
    if (!body) {
      ::unlink(slot.path.c_str());
      DLOG(3, "file verification failed");
      clearLocked();
      return false;
    }
    const nlohmann::json& v = body->at("version");
    const nlohmann::json& t = body->at("collection_time");
    const nlohmann::json& p = body->at("products");
    const nlohmann::json& b = body->at("dp_pb");
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX || !t.is_number_integer() ||
        !p.is_number_unsigned() || !b.is_string())
      throw std::runtime_error("cache entry has a missing or mistyped member");
    const uint32_t storedVersion = v.get<uint32_t>();
    const int64_t collected = t.get<int64_t>();
    const uint64_t storedProducts = p.get<uint64_t>();
    const int64_t now = opt_.clock();
    if (collected <= now - kMaxAgeSec) {
      DLOG(2, "entry is too old collected:[%s] expired:[%s]", timeText(collected).c_str(),
           timeText(collected + kMaxAgeSec).c_str());
      clearLocked();
      return false;
    }
    if (collected > now) {
      DLOG(3, "entry cannot be newer than now collected:[%s]", timeText(collected).c_str());
      clearLocked();
      return false;
    }
    if (version != 0 && version != storedVersion) {
      DLOG(2, "version don't match requested %u has %u", version, storedVersion);
      clearLocked();
      return false;
    }
    if ((products & ~storedProducts) != 0) {
      DLOG(2, "products don't match requested %llu has %llu", static_cast<unsigned long long>(products),
           static_cast<unsigned long long>(storedProducts));
      clearLocked();
      return false;
    }
    const std::string report = rt::base64_decode(b.get_ref<const std::string&>());
    if (report.size() > capacity || report.size() > static_cast<size_t>(INT32_MAX)) {
      DLOG(3, "cached report of %zu bytes does not fit the %zu-byte buffer", report.size(), capacity);
      clearLocked();
      return false;
    }
    std::memcpy(dst, report.data(), report.size());
    *len = static_cast<int32_t>(report.size());
    DLOG(1, "pb_len %d collected at %s", *len, timeText(collected).c_str());
    return true;
  } catch (const std::exception& e) {
    DLOG(3, "%s", e.what());
    clearLocked();
    return false;
  }
}

void DevPostureCache::clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

void DevPostureCache::clearLocked() {
  for (int type : {DP_CACHE_LOCATION_SYSTEM, DP_CACHE_LOCATION_USER}) {
    const Slot& slot = slots_[type];
    struct stat st{};
    if (slot.path.empty() || ::lstat(slot.path.c_str(), &st) != 0) return;
    try {
      LockedFolder folder(slot.folder, opt_.lockWait, std::nullopt, std::nullopt);
      if (::unlinkat(folder.dir(), kFileName, 0) != 0)
        DLOG(4, "failed removing %s %s", slot.path.c_str(), std::strerror(errno));
    } catch (const std::exception& e) {
      DLOG(4, "failed removing %s %s", slot.path.c_str(), e.what());
    }
    DLOG(2, "cache cleared");
  }
}

DevPostureCache& dev_posture_cache() {
  static DevPostureCache cache;
  return cache;
}

}  // namespace zavo

extern "C" {

void set_dp_cache_location(const char* folder, int type) { zavo::dev_posture_cache().setLocation(folder, type); }
void set_dp_cache_device_id(const char* device_id) { zavo::dev_posture_cache().setDeviceId(device_id); }
void write_dp_to_cache(const uint8_t* pb, int32_t pb_len, uint32_t version, uint64_t products) {
  zavo::dev_posture_cache().write(pb, pb_len, version, products);
}
void read_dp_from_cache(uint8_t* pb_data, size_t capacity, int32_t* pb_len, uint32_t version, uint64_t products) {
  zavo::dev_posture_cache().read(pb_data, capacity, pb_len, version, products);
}
void clear_dp_cache(void) { zavo::dev_posture_cache().clear(); }

}  // extern "C"
