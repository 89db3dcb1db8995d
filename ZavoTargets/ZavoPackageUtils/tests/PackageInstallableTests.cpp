#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>

#include <ZavoSharedUtils/Process.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "ZavoPackageUtils/PackageInstallable.hpp"

namespace fs = std::filesystem;
using zavo::PackageInstallable;

namespace {

constexpr const char* kTeam = "QX7WD2RM5T";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  chmod(p.c_str(), mode);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Error lines of the default logger.
class ErrorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    if (m.level >= spdlog::level::err) lines.emplace_back(m.payload.data(), m.payload.size());
  }
  void flush_() override {}
};

struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};

  static Key make(const char* type, const char* param = nullptr, size_t bits = 0) {
    Key k;
    if (bits) k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits));
    else if (param) k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type, param));
    else k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    EXPECT_TRUE(k.pkey) << type;
    return k;
  }
  bool oneShot() const { return EVP_PKEY_is_a(pkey.get(), "ED25519"); }

  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, oneShot() ? nullptr : EVP_sha256(), nullptr, pkey.get()), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    sig.resize(len);
    return sig;
  }
  void writePublic(const fs::path& p, mode_t mode = 0644) const {
    fs::create_directories(p.parent_path());
    BIO* b = BIO_new_file(p.c_str(), "w");
    ASSERT_TRUE(b);
    PEM_write_bio_PUBKEY(b, pkey.get());
    BIO_free(b);
    chmod(p.c_str(), mode);
  }
  void writePrivate(const fs::path& p) const {
    BIO* b = BIO_new_file(p.c_str(), "w");
    ASSERT_TRUE(b);
    PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(b);
  }
};

const Key& ecKey() {
  static const Key k = Key::make("EC", "P-256");
  return k;
}
const Key& otherKey() {
  static const Key k = Key::make("EC", "P-256");
  return k;
}

class TestInstaller : public PackageInstallable {
 public:
  std::string log;
  std::vector<std::string> command;
  std::string installLogPath() const override { return log; }
  std::vector<std::string> installerCommand() const override { return command; }
};

class PackageTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  fs::path downloads = root.path() / "downloads";
  std::shared_ptr<ErrorSink> sink = std::make_shared<ErrorSink>();
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();

  void SetUp() override {
    fs::create_directories(PackageInstallable::stagingParentDirectory());
    fs::create_directories(downloads);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  void TearDown() override { spdlog::set_default_logger(previous); }

  std::vector<fs::path> stagingDirectories() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(PackageInstallable::stagingParentDirectory())) out.push_back(e.path());
    return out;
  }

  // A package with its detached signature made with `key`.
  fs::path signedPackage(const std::string& content, const Key& key, const std::string& name = "app.deb") {
    const fs::path p = downloads / name;
    writeFile(p, content);
    writeFile(p.string() + ".sig", key.sign(content));
    return p;
  }
};

}  // namespace

TEST_F(PackageTest, StagesPrivateCopiesOfPackageSignatureAndSidecars) {
  std::string content(3 * PackageInstallable::copyBufferSize + 17, '\0');  // several buffer rounds
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  const auto pkg = signedPackage(content, ecKey());
  writeFile(downloads / "notes.txt", "sidecar");

  const auto staged = PackageInstallable::securelyStagePackage(pkg.string(), {"notes.txt", "absent.txt"});
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->filename(), "package.deb");
  const fs::path dir = staged->parent_path();
  EXPECT_EQ(dir.parent_path(), PackageInstallable::stagingParentDirectory());
  EXPECT_EQ(dir.filename().string().rfind("com.zavonetworks.pkg-install.", 0), 0u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(readAll(*staged), content);
  EXPECT_EQ(readAll(dir / "package.deb.sig"), readAll(pkg.string() + ".sig"));
  EXPECT_EQ(readAll(dir / "notes.txt"), "sidecar");
  EXPECT_FALSE(fs::exists(dir / "absent.txt"));
  for (const char* f : {"package.deb", "package.deb.sig", "notes.txt"}) EXPECT_EQ(modeOf(dir / f), 0600u) << f;
  EXPECT_TRUE(sink->lines.empty());

  writeFile(downloads / "empty.deb", "");
  const auto empty = PackageInstallable::securelyStagePackage((downloads / "empty.deb").string(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(PackageTest, RefusesWhatIsNotARegularFileAndLeavesNothing) {
  writeFile(downloads / "real.deb", "x");
  fs::create_symlink(downloads / "real.deb", downloads / "link.deb");
  ASSERT_EQ(mkfifo((downloads / "pipe.deb").c_str(), 0600), 0);  // must not hang waiting for a writer
  fs::create_directory(downloads / "dir.deb");
  const std::pair<std::string, std::string> cases[] = {
      {(downloads / "link.deb").string(), "Failed opening file without following symlinks: " + std::string(strerror(ELOOP))},
      {(downloads / "pipe.deb").string(), "Refusing to stage non-regular file"},
      {(downloads / "dir.deb").string(), "Refusing to stage non-regular file"},
      {(downloads / "missing.deb").string(), "Failed opening file without following symlinks: " + std::string(strerror(ENOENT))},
      {(downloads / "real.deb").string() + std::string(1, '\0') + "x", "Source path contains NUL byte"},
  };
  for (const auto& [path, message] : cases) {
    sink->lines.clear();
    EXPECT_FALSE(PackageInstallable::securelyStagePackage(path, {})) << path;
    EXPECT_EQ(sink->lines, std::vector<std::string>{message}) << path;
    EXPECT_TRUE(stagingDirectories().empty()) << path;
  }
}

TEST_F(PackageTest, UnsafeOrLinkedSidecarsRemoveTheWholeStaging) {
  writeFile(downloads / "app.deb", "pkg");
  writeFile(downloads / "real.txt", "x");
  fs::create_symlink(downloads / "real.txt", downloads / "linked.txt");
  const std::pair<std::string, std::string> cases[] = {
      {"", "Refusing to stage sidecar with unsafe name"},
      {"a/b", "Refusing to stage sidecar with unsafe name"},
      {".", "Refusing to stage sidecar with unsafe name"},
      {"..", "Refusing to stage sidecar with unsafe name"},
      {"linked.txt", "Failed opening file without following symlinks: " + std::string(strerror(ELOOP))},
  };
  for (const auto& [name, message] : cases) {
    sink->lines.clear();
    EXPECT_FALSE(PackageInstallable::securelyStagePackage((downloads / "app.deb").string(), {"real.txt", name}))
        << name;
    EXPECT_EQ(sink->lines, std::vector<std::string>{message}) << name;
    EXPECT_TRUE(stagingDirectories().empty()) << name;
  }
}

TEST_F(PackageTest, CopiesNeverReplaceAnExistingEntry) {
  writeFile(downloads / "src", "new");
  writeFile(downloads / "dst", "old");
  const int fd = open((downloads / "src").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(PackageInstallable::copyFileDescriptor(fd, downloads / "dst"));
  fs::create_symlink(downloads / "elsewhere", downloads / "dangling");
  EXPECT_FALSE(PackageInstallable::copyFileDescriptor(fd, downloads / "dangling"));
  close(fd);
  EXPECT_EQ(readAll(downloads / "dst"), "old");
  EXPECT_FALSE(fs::exists(downloads / "elsewhere"));
  EXPECT_EQ(sink->lines.front(), "Failed creating staged package: " + std::string(strerror(EEXIST)));
}

TEST_F(PackageTest, SignatureVerdicts) {
  if (geteuid() != 0) GTEST_SKIP() << "the signing key must be owned by root";
  const std::string content = "debian package bytes";
  const fs::path keyPath = zavo::packageSigningKeyPath(kTeam);
  EXPECT_EQ(keyPath, zavo::paths::configDir() / "package-signing" / "QX7WD2RM5T.pem");

  for (const char* type : {"RSA", "EC", "ED25519"}) {
    const Key k = std::string(type) == "RSA" ? Key::make("RSA", nullptr, 2048)
                  : std::string(type) == "EC" ? Key::make("EC", "P-256")
                                              : Key::make("ED25519");
    k.writePublic(keyPath);
    const auto pkg = signedPackage(content, k);
    EXPECT_TRUE(validate_package_signed_by_team_id(pkg.c_str(), kTeam)) << type;
    writeFile(pkg, content + "!");  // changed after signing
    EXPECT_FALSE(validate_package_signed_by_team_id(pkg.c_str(), kTeam)) << type;
    const auto empty = signedPackage("", k, "empty.deb");
    EXPECT_TRUE(validate_package_signed_by_team_id(empty.c_str(), kTeam)) << type;
  }

  ecKey().writePublic(keyPath);
  const auto good = signedPackage(content, ecKey());
  ASSERT_TRUE(validate_package_signed_by_team_id(good.c_str(), kTeam));
  EXPECT_FALSE(validate_package_signed_by_team_id(good.c_str(), "OTHERTEAM"));  // no key for that signer
  EXPECT_FALSE(validate_package_signed_by_team_id(good.c_str(), "../QX7WD2RM5T"));
  EXPECT_FALSE(validate_package_signed_by_team_id(good.c_str(), ""));
  const auto byOther = signedPackage(content, otherKey(), "other.deb");
  EXPECT_FALSE(validate_package_signed_by_team_id(byOther.c_str(), kTeam));
  writeFile(downloads / "unsigned.deb", content);
  EXPECT_FALSE(validate_package_signed_by_team_id((downloads / "unsigned.deb").c_str(), kTeam));
  writeFile(good.string() + ".sig", std::string(20000, 'x'));  // far larger than any signature
  EXPECT_FALSE(validate_package_signed_by_team_id(good.c_str(), kTeam));

  // The key setting must be root's alone, and a real file.
  const auto good2 = signedPackage(content, ecKey(), "good2.deb");
  chmod(keyPath.c_str(), 0666);
  EXPECT_FALSE(validate_package_signed_by_team_id(good2.c_str(), kTeam));
  chmod(keyPath.c_str(), 0644);
  EXPECT_TRUE(validate_package_signed_by_team_id(good2.c_str(), kTeam));
  fs::rename(keyPath, keyPath.string() + ".real");
  fs::create_symlink(keyPath.string() + ".real", keyPath);
  EXPECT_FALSE(validate_package_signed_by_team_id(good2.c_str(), kTeam));
  fs::remove(keyPath);
  const Key weak = Key::make("RSA", nullptr, 1024);
  weak.writePublic(keyPath);
  const auto weakSigned = signedPackage(content, weak, "weak.deb");
  EXPECT_FALSE(validate_package_signed_by_team_id(weakSigned.c_str(), kTeam));
}

class InstallTest : public PackageTest {
 protected:
  TestInstaller installer;
  fs::path marker = root.path() / "installer-ran";
  fs::path seen = root.path() / "installer-saw";

  void SetUp() override {
    PackageTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the signing key must be owned by root";
    ecKey().writePublic(zavo::packageSigningKeyPath(kTeam));
    installer.log = (root.path() / "install.log").string();
    writeFile(installer.log, std::string(200, '#') + "\nold log tail\n");
    fakeInstaller(0);
  }

  // An installer that records its arguments and the bytes it was given.
  void fakeInstaller(int status) {
    const fs::path script = root.path() / "fake-installer";
    writeFile(script,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" + marker.string() + "'\n"
              "for last; do :; done\n"
              "cat \"$last\" > '" + seen.string() + "'\n"
              "echo 'installing'\n"
              "echo 'installer message' >&2\n"
              "exit " + std::to_string(status) + "\n",
              0755);
    installer.command = {script.string(), "--flag"};
  }

  // Runs an install; checks the completion ran once, while the staging
  // directory still existed, and that none is left afterwards.
  bool install(const fs::path& pkg) {
    int calls = 0;
    bool result = false;
    installer.installPackage(pkg.string(), kTeam, {}, [&](bool ok) {
      ++calls;
      result = ok;
      if (fs::exists(marker)) {
        EXPECT_EQ(stagingDirectories().size(), 1u) << "completion after the clean-up";
      }
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stagingDirectories().empty());
    return result;
  }
};

TEST_F(InstallTest, ARightlySignedPackageIsInstalledFromTheStagedCopy) {
  const auto pkg = signedPackage("the package", ecKey());
  EXPECT_TRUE(install(pkg));
  const std::string args = readAll(marker);
  EXPECT_EQ(args.rfind("--flag\n" + PackageInstallable::stagingParentDirectory().string() +
                           "/com.zavonetworks.pkg-install.",
                       0),
            0u);
  EXPECT_TRUE(args.ends_with("/package.deb\n"));
  EXPECT_EQ(readAll(seen), "the package");
  // The log holds this run's output only, not the tail of an older one.
  EXPECT_EQ(readAll(installer.log), "installing\ninstaller message\n");
}

TEST_F(InstallTest, BadSignaturesStartNoInstaller) {
  const auto byOther = signedPackage("the package", otherKey(), "other.deb");
  EXPECT_FALSE(install(byOther));
  writeFile(downloads / "unsigned.deb", "the package");
  EXPECT_FALSE(install(downloads / "unsigned.deb"));
  const auto tampered = signedPackage("the package", ecKey(), "tampered.deb");
  writeFile(tampered, "the packagf");
  EXPECT_FALSE(install(tampered));
  EXPECT_FALSE(install(downloads / "missing.deb"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(InstallTest, InstallerFailuresAndAMissingLog) {
  const auto pkg = signedPackage("the package", ecKey());
  fakeInstaller(1);
  EXPECT_FALSE(install(pkg));
  EXPECT_EQ(readAll(installer.log), "installing\ninstaller message\n");

  fs::remove(marker);
  fakeInstaller(0);
  installer.log = (root.path() / "no-such-dir" / "install.log").string();
  EXPECT_TRUE(install(pkg));  // installs all the same
  EXPECT_TRUE(fs::exists(marker));

  installer.command = {(root.path() / "no-such-installer").string()};
  EXPECT_FALSE(install(pkg));
}

TEST_F(InstallTest, DpkgInstallsASignedDebianPackageIntoAScratchRoot) {
  if (!fs::exists("/usr/bin/dpkg") || !fs::exists("/usr/bin/dpkg-deb") || !fs::exists("/usr/bin/openssl"))
    GTEST_SKIP() << "dpkg and openssl are needed";
  // A package built here, signed with the documented openssl command.
  const fs::path tree = root.path() / "tree";
  writeFile(tree / "DEBIAN" / "control",
            "Package: zavo-staging-test\nVersion: 1.0\nArchitecture: all\n"
            "Maintainer: Test <test@example.invalid>\nDescription: staging test\n");
  writeFile(tree / "opt" / "zavo-staging-test" / "hello", "hello\n");
  const fs::path deb = downloads / "zavo-staging-test_1.0_all.deb";
  auto run = [](const std::string& exe, std::vector<std::string> args) {
    zavo::Process p;
    p.executableURL = exe;
    p.arguments = std::move(args);
    p.runAndWaitUntilExitAndReturnOutput();
  };
  run("/usr/bin/dpkg-deb", {"--build", "--root-owner-group", tree.string(), deb.string()});
  const fs::path priv = root.path() / "signing-key.pem";
  ecKey().writePrivate(priv);
  run("/usr/bin/openssl", {"dgst", "-sha256", "-sign", priv.string(), "-out", deb.string() + ".sig", deb.string()});

  const fs::path scratch = root.path() / "scratch";
  fs::create_directories(scratch / "var/lib/dpkg/updates");
  fs::create_directories(scratch / "var/lib/dpkg/info");
  writeFile(scratch / "var/lib/dpkg/status", "");
  installer.command = {"/usr/bin/dpkg", "--root=" + scratch.string(), "--log=" + (root.path() / "dpkg.log").string(),
                       "-i"};

  const auto byOther = signedPackage(readAll(deb), otherKey(), "other_1.0_all.deb");
  EXPECT_FALSE(install(byOther));
  EXPECT_FALSE(fs::exists(scratch / "opt/zavo-staging-test/hello"));

  EXPECT_TRUE(install(deb)) << readAll(installer.log);
  EXPECT_EQ(readAll(scratch / "opt/zavo-staging-test/hello"), "hello\n");
  EXPECT_NE(readAll(scratch / "var/lib/dpkg/status").find("Package: zavo-staging-test"), std::string::npos);
}
