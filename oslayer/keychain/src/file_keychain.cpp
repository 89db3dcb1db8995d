#include "file_keychain.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include <zavo/paths/paths.hpp>

namespace zavo::keychain {

namespace {

using json = nlohmann::json;

constexpr std::uint8_t kMagic[5] = {'Z', 'V', 'K', 'C', 1};
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr off_t kMaxFileBytes = 64 << 20;
constexpr auto kLockTimeout = std::chrono::seconds(5);

// Owns a descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// Wipes a buffer of secrets when it goes.
struct Wiped {
  Bytes bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

bool privateToCaller(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

Status readAll(int fd, off_t size, Bytes* out) {
  out->resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::io;
    done += static_cast<std::size_t>(n);
  }
  return Status::success;
}

bool writeAll(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An exclusive lock on the keychain's lock file, waited for at most a few
// seconds: another process holds it only for one read-modify-write.
Status lockExclusive(int dirFd, const std::string& lockName, Fd* lock) {
  lock->fd = ::openat(dirFd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!*lock) return Status::io;
  auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  auto pause = std::chrono::microseconds(200);
  while (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Status::io;
    if (std::chrono::steady_clock::now() >= deadline) {
      spdlog::error("keychain: lock {} held too long by another process", lockName);
      return Status::io;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return Status::success;
}

Status readKey(int dirFd, const std::string& keyName, Wiped* key) {
  Fd fd(::openat(dirFd, keyName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Status::itemNotFound : Status::io;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Status::io;
  if (!S_ISREG(st.st_mode) || !privateToCaller(st) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    spdlog::error("keychain: key file {} is not a private {}-byte file of this user", keyName, kKeyBytes);
    return Status::invalidKeychain;
  }
  return readAll(fd.fd, st.st_size, &key->bytes);
}

Status createKey(int dirFd, const std::string& keyName, Wiped* key) {
  key->bytes.resize(kKeyBytes);
  if (RAND_bytes(key->bytes.data(), static_cast<int>(kKeyBytes)) != 1) return Status::io;
  Fd fd(::openat(dirFd, keyName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Status::io;
  if (::fchmod(fd.fd, 0600) != 0 || !writeAll(fd.fd, key->bytes) || ::fsync(fd.fd) != 0) {
    ::unlinkat(dirFd, keyName.c_str(), 0);
    return Status::io;
  }
  return Status::success;
}

json binary(const Bytes& b) { return json::binary(b); }

template <class T>
void putOptional(json& o, const char* k, const std::optional<T>& v) {
  if (v) o[k] = *v;
}

bool getBytes(const json& o, const char* k, Bytes* out) {
  auto it = o.find(k);
  if (it == o.end()) return true;
  if (!it->is_binary()) return false;
  *out = Bytes(it->get_binary().begin(), it->get_binary().end());
  return true;
}

bool getString(const json& o, const char* k, std::optional<std::string>* out) {
  auto it = o.find(k);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool getInt(const json& o, const char* k, std::int64_t* out) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number_integer()) return false;
  *out = it->get<std::int64_t>();
  return true;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path directory, std::string name, bool rootOnly)
    : directory_(std::move(directory)), name_(std::move(name)), rootOnly_(rootOnly) {}

Bytes FileKeychain::encode(const std::vector<Item>& items) {
  json list = json::array();
  for (const auto& i : items) {
    json o = json::object();
    o["c"] = static_cast<int>(i.itemClass);
    o["r"] = binary(i.persistentRef);
    putOptional(o, "svc", i.attributes.service);
    putOptional(o, "acct", i.attributes.account);
    putOptional(o, "labl", i.attributes.label);
    putOptional(o, "agrp", i.attributes.accessGroup);
    if (i.attributes.applicationTag) o["atag"] = binary(*i.attributes.applicationTag);
    o["pdmn"] = static_cast<int>(i.attributes.accessible);
    o["sync"] = i.attributes.synchronizable;
    o["d"] = binary(i.data);
    if (!i.certificate.empty()) o["cert"] = binary(i.certificate);
    o["cdat"] = i.creationDate;
    o["mdat"] = i.modificationDate;
    list.push_back(std::move(o));
  }
  json doc = {{"v", 1}, {"items", std::move(list)}};
  return json::to_cbor(doc);
}

bool FileKeychain::decode(const Bytes& plain, std::vector<Item>* items) {
  json doc = json::from_cbor(plain, true, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto v = doc.find("v");
  auto list = doc.find("items");
  if (v == doc.end() || *v != 1 || list == doc.end() || !list->is_array()) return false;
  std::vector<Item> out;
  for (const auto& o : *list) {
    if (!o.is_object()) return false;
    Item i;
    std::int64_t cls = 0, pdmn = 0;
    if (!getInt(o, "c", &cls) || cls < 0 || cls > static_cast<int>(ItemClass::key)) return false;
    if (!getInt(o, "pdmn", &pdmn) || pdmn < 0 || pdmn > static_cast<int>(Accessibility::whenUnlockedThisDeviceOnly))
      return false;
    i.itemClass = static_cast<ItemClass>(cls);
    i.attributes.accessible = static_cast<Accessibility>(pdmn);
    auto sync = o.find("sync");
    if (sync == o.end() || !sync->is_boolean()) return false;
    i.attributes.synchronizable = sync->get<bool>();
    if (!getBytes(o, "r", &i.persistentRef) || i.persistentRef.empty()) return false;
    if (!getString(o, "svc", &i.attributes.service) || !getString(o, "acct", &i.attributes.account) ||
        !getString(o, "labl", &i.attributes.label) || !getString(o, "agrp", &i.attributes.accessGroup))
      return false;
    if (o.contains("atag")) {
      Bytes tag;
      if (!getBytes(o, "atag", &tag)) return false;
      i.attributes.applicationTag = std::move(tag);
    }
    if (!getBytes(o, "d", &i.data) || !getBytes(o, "cert", &i.certificate)) return false;
    if (!getInt(o, "cdat", &i.creationDate) || !getInt(o, "mdat", &i.modificationDate)) return false;
    out.push_back(std::move(i));
  }
  *items = std::move(out);
  return true;
}

Bytes FileKeychain::seal(const Bytes& key, const Bytes& plain) {
  Bytes out(std::begin(kMagic), std::end(kMagic));
  std::uint8_t nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
  out.insert(out.end(), nonce, nonce + sizeof nonce);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::size_t head = out.size();
  out.resize(head + plain.size() + kTagBytes);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + head, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + head + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + head + plain.size()) != 1)
    return {};
  return out;
}

bool FileKeychain::open(const Bytes& key, const Bytes& sealed, Bytes* plain) {
  constexpr std::size_t head = sizeof kMagic + kNonceBytes;
  if (key.size() != kKeyBytes || sealed.size() < head + kTagBytes ||
      std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0)
    return false;
  const std::size_t bodyLen = sealed.size() - head - kTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(bodyLen);
  Bytes tag(sealed.end() - kTagBytes, sealed.end());
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data() + sizeof kMagic) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + head, static_cast<int>(bodyLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  if (!ok) {
    // Nothing of an unauthenticated plaintext may leave this function.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  *plain = std::move(out);
  return true;
}

Status FileKeychain::transact(bool write, const std::function<Status(std::vector<Item>&)>& body) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (rootOnly_ && geteuid() != 0) return Status::authFailed;
  const std::string storeName = name_ + ".keychain", keyName = name_ + ".key", lockName = name_ + ".lock";

  std::error_code ec;
  if (write && !std::filesystem::exists(directory_, ec)) {
    try {
      paths::ensureDirectory(directory_, std::filesystem::perms(0700));
    } catch (const std::exception& e) {
      spdlog::error("keychain: cannot create {}: {}", directory_.string(), e.what());
      return Status::io;
    }
  }
  Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<Item> items;
  if (!dir) {
    if (errno != ENOENT || write) return Status::io;
    return body(items);  // nothing stored yet
  }
  struct stat dst {};
  if (::fstat(dir.fd, &dst) != 0) return Status::io;
  if (dst.st_uid != geteuid() || (dst.st_mode & 022) != 0) {
    spdlog::error("keychain: {} must belong to uid {} and be writable by it alone", directory_.string(), geteuid());
    return Status::invalidKeychain;
  }

  Fd lock;
  if (write) {
    if (Status s = lockExclusive(dir.fd, lockName, &lock); s != Status::success) return s;
  }

  // The store is read before the key: the key is created before the first
  // store and never removed, so a store that exists always has its key.
  Wiped key;
  Fd store(::openat(dir.fd, storeName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (store) {
    struct stat st {};
    if (::fstat(store.fd, &st) != 0) return Status::io;
    if (!S_ISREG(st.st_mode) || !privateToCaller(st)) {
      spdlog::error("keychain: {} is not a private file of this user", storeName);
      return Status::invalidKeychain;
    }
    if (st.st_size > kMaxFileBytes) {
      spdlog::error("keychain: {} is larger than {} bytes", storeName, kMaxFileBytes);
      return Status::decode;
    }
    Bytes sealed;
    if (Status s = readAll(store.fd, st.st_size, &sealed); s != Status::success) return s;
    Status ks = readKey(dir.fd, keyName, &key);
    if (ks == Status::itemNotFound) {
      spdlog::error("keychain: {} has no key file", storeName);
      return Status::decode;
    }
    if (ks != Status::success) return ks;
    Wiped plain;
    if (!open(key.bytes, sealed, &plain.bytes) || !decode(plain.bytes, &items)) {
      spdlog::error("keychain: {} failed to authenticate or decode; left untouched", storeName);
      return Status::decode;
    }
  } else if (errno != ENOENT) {
    return Status::io;
  }

  Status result = body(items);
  if (!write || result != Status::success) return result;

  if (key.bytes.empty()) {
    Status ks = readKey(dir.fd, keyName, &key);
    if (ks == Status::itemNotFound) ks = createKey(dir.fd, keyName, &key);
    if (ks != Status::success) return ks;
  }
  Wiped plain{encode(items)};
  Bytes sealed = seal(key.bytes, plain.bytes);
  if (sealed.empty()) return Status::io;

  std::string tmpName = storeName + ".tmp." + std::to_string(::getpid());
  ::unlinkat(dir.fd, tmpName.c_str(), 0);  // left by a crashed writer of this pid
  Fd tmp(::openat(dir.fd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp) return Status::io;
  bool ok = ::fchmod(tmp.fd, 0600) == 0 && writeAll(tmp.fd, sealed) && ::fsync(tmp.fd) == 0 &&
            ::renameat(dir.fd, tmpName.c_str(), dir.fd, storeName.c_str()) == 0;
  if (!ok) {
    int err = errno;
    ::unlinkat(dir.fd, tmpName.c_str(), 0);
    spdlog::error("keychain: writing {} failed: {}", storeName, std::strerror(err));
    return Status::io;
  }
  ::fsync(dir.fd);
  return Status::success;
}

}  // namespace zavo::keychain
