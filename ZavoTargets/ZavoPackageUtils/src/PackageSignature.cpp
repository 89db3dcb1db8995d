// Detached-signature check of a staged package with OpenSSL.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <zavo/paths/paths.hpp>

#include "ZavoPackageUtils/PackageInstallable.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::size_t kMaxSignatureBytes = 16 * 1024;
constexpr int kMinRsaBits = 2048;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Problems with the key setting are deployment faults, not verdicts on a
// package: they are logged so that an administrator can find them.
void keyProblem(const std::string& msg) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{"PackageInstallable", 0, "validate_package_signed_by_team_id"},
                                    spdlog::level::err, msg);
}

bool isValidSignerId(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// Opens a regular file without following a link; absent on any problem.
std::optional<int> openRegular(const char* path, struct stat& st) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  return fd;
}

std::optional<std::vector<unsigned char>> readSmall(int fd, std::size_t size) {
  std::vector<unsigned char> buf(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buf.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return buf;
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKeyPtr loadSigningKey(std::string_view signerId) {
  PKeyPtr none(nullptr, EVP_PKEY_free);
  const fs::path path = packageSigningKeyPath(signerId);
  struct stat st {};
  const auto fd = openRegular(path.c_str(), st);
  if (!fd) {
    keyProblem("No package signing key at " + path.string() + " (a regular file, not a link, is required)");
    return none;
  }
  Fd guard(*fd);
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    keyProblem("Package signing key " + path.string() + " must be owned by root and writable by root only");
    return none;
  }
  if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxKeyFileBytes) {
    keyProblem("Package signing key " + path.string() + " has an unexpected size");
    return none;
  }
  auto pem = readSmall(*fd, static_cast<std::size_t>(st.st_size));
  if (!pem) return none;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  PKeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) {
    keyProblem("Package signing key " + path.string() + " is not a PEM public key");
    return none;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_bits(key.get()) < kMinRsaBits) {
    keyProblem("Package signing key " + path.string() + " is an RSA key shorter than 2048 bits");
    return none;
  }
  return key;
}

bool verify(int packageFd, std::size_t packageSize, const std::vector<unsigned char>& sig, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  const bool oneShot = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, oneShot ? nullptr : EVP_sha256(), nullptr, key) != 1) return false;
  if (oneShot) {
    // These schemes hash the whole message themselves: map the file.
    if (packageSize == 0) return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), nullptr, 0) == 1;
    void* map = mmap(nullptr, packageSize, PROT_READ, MAP_PRIVATE, packageFd, 0);
    if (map == MAP_FAILED) return false;
    const int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), static_cast<const unsigned char*>(map),
                                    packageSize);
    munmap(map, packageSize);
    return rc == 1;
  }
  std::vector<unsigned char> buf(1u << 20);
  for (;;) {
    const ssize_t n = read(packageFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (EVP_DigestVerifyUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return false;
  }
  return EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size()) == 1;
}

}  // namespace

fs::path packageSigningKeyPath(std::string_view signerId) {
  return paths::configDir() / "package-signing" / (std::string(signerId) + ".pem");
}

}  // namespace zavo

extern "C" bool validate_package_signed_by_team_id(const char* packagePath, const char* teamId) {
  using namespace zavo;
  if (packagePath == nullptr || teamId == nullptr || !isValidSignerId(teamId)) return false;

  struct stat pst {}, sst {};
  const auto pfd = openRegular(packagePath, pst);
  if (!pfd) return false;
  Fd packageGuard(*pfd);
  const std::string sigPath = std::string(packagePath) + std::string(PackageInstallable::signatureSuffix);
  const auto sfd = openRegular(sigPath.c_str(), sst);
  if (!sfd) return false;  // unsigned
  Fd sigGuard(*sfd);
  if (sst.st_size <= 0 || static_cast<std::size_t>(sst.st_size) > kMaxSignatureBytes) return false;
  const auto sig = readSmall(*sfd, static_cast<std::size_t>(sst.st_size));
  if (!sig) return false;

  const auto key = loadSigningKey(teamId);
  if (!key) return false;
  fcntl(*pfd, F_SETFL, fcntl(*pfd, F_GETFL) & ~O_NONBLOCK);
  return verify(*pfd, static_cast<std::size_t>(pst.st_size), *sig, key.get());
}
