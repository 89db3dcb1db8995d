#pragma once
// Installing a signed Debian package as root, only from a private copy:
// the package and its detached signature are staged into a fresh 0700
// directory (no links followed, type checked on the open descriptor, copies
// created O_EXCL 0600 and synced), the signature of the staged copy is
// checked with OpenSSL against the signer's public key from a root-only
// deployment folder, and only then is the staged copy installed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

class PackageInstallable {
 public:
  virtual ~PackageInstallable() = default;

  // File that receives the installer's standard output and error; it must
  // exist. Its old content is replaced.
  virtual std::string installLogPath() const = 0;

  // The installer program and its leading arguments; the staged package's
  // path is appended. Default: dpkg -i.
  virtual std::vector<std::string> installerCommand() const { return {"/usr/bin/dpkg", "-i"}; }
  // An installer still running after this long is killed and the install fails.
  virtual std::chrono::milliseconds installerTimeout() const { return std::chrono::minutes(30); }

  // Stages, checks and installs; blocks until the installer has exited.
  // `withCompletion` runs exactly once, before the staging directory is
  // removed: true exactly when the installer ran and exited with status 0.
  void installPackage(const std::string& atPath, const std::string& signedBy,
                      const std::vector<std::string>& stagingSidecars,
                      const std::function<void(bool)>& withCompletion) const;

  static constexpr std::string_view stagedPackageName = "package.deb";
  // The detached signature travels next to the package as <package>.sig and
  // is staged as package.deb.sig.
  static constexpr std::string_view signatureSuffix = ".sig";
  static constexpr std::size_t copyBufferSize = 1u << 20;

  // Where staging directories are made: /var/tmp (under ZAVO_ROOT).
  static std::filesystem::path stagingParentDirectory();

  static std::optional<std::filesystem::path> securelyStagePackage(const std::string& atPath,
                                                                   const std::vector<std::string>& sidecars);
  static std::optional<std::filesystem::path> createPrivateStagingDirectory();
  static bool securelyCopyFile(const std::string& atPath, const std::filesystem::path& to);
  static bool copyFileDescriptor(int fd, const std::filesystem::path& to);
};

// The public key (PEM) that signs the packages of a signer: one file per
// signer in the root-only deployment folder /etc/zavo/package-signing
// (under ZAVO_ROOT). The file must be a regular file owned by root and
// writable by nobody else.
std::filesystem::path packageSigningKeyPath(std::string_view signerId);

}  // namespace zavo

// True when <packagePath>.sig is a valid signature of the package's bytes by
// the key of `teamId` (RSA of at least 2048 bits or EC with SHA-256, or
// Ed25519/Ed448), as made by
//   openssl dgst -sha256 -sign key.pem -out pkg.deb.sig pkg.deb
//   openssl pkeyutl -sign -rawin -inkey ed25519.pem -in pkg.deb -out pkg.deb.sig
extern "C" bool validate_package_signed_by_team_id(const char* packagePath, const char* teamId);
