// Device-posture cache: signed files in temporary folders, a fake clock, the
// per-installation key, modes and owners, and two writing processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include "support/log_capture_support.hpp"
#include "posture/zavo_dev_posture_cache.hpp"
#include "zavolib/zavo_log.h"

namespace fs = std::filesystem;
using zavo::DevPostureCache;
using zavo::DpCacheKey;
using zavo::zavolib::captureLibraryLog;
using zavo::zavolib::logged;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr int64_t kT = 1700000000;
const DpCacheKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<uint8_t> report(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(seed + i * 7);
  return r;
}

class DpCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavo_dpcache_XXXXXX";
    dir_ = mkdtemp(tmpl);
    captureLibraryLog();
    set_file_log_level(0);
    set_ld_level("dpCache", 0);
    register_log_desc(&zavo_log_dpCache);
    zavo_log_dpCache.level = 0;
    cache_ = make();
    cache_->setDeviceId("4C4C4544-0042-3510-8051-B7C04F4E3232");
    cache_->setLocation((dir_ / "user").c_str(), DP_CACHE_LOCATION_USER);
    cache_->setLocation((dir_ / "sys").c_str(), DP_CACHE_LOCATION_SYSTEM);
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    fs::remove_all(dir_);
  }
  std::unique_ptr<DevPostureCache> make() {
    DevPostureCache::Options o;
    o.key = [](std::string*) { return std::optional<DpCacheKey>(kKey); };
    o.clock = [this] { return now; };
    return std::make_unique<DevPostureCache>(o);
  }
  void put(const std::vector<uint8_t>& r, uint32_t version = 4, uint64_t products = 0b001) {
    cache_->write(r.data(), static_cast<int32_t>(r.size()), version, products);
  }
  // The length read, or -1 for none.
  int32_t get(uint32_t version = 0, uint64_t products = 0, size_t capacity = 8192) {
    std::vector<uint8_t> buf(capacity + 1, 0xEE);
    int32_t len = -1;
    cache_->read(buf.data(), capacity, &len, version, products);
    if (len >= 0) last_.assign(buf.begin(), buf.begin() + len);
    EXPECT_EQ(buf[capacity], 0xEE) << "wrote past the capacity";
    return len;
  }
  fs::path sysFile() const { return dir_ / "sys" / "dp_cache"; }
  fs::path userFile() const { return dir_ / "user" / "dp_cache"; }

  fs::path dir_;
  int64_t now = kT;
  std::unique_ptr<DevPostureCache> cache_;
  std::vector<uint8_t> last_;
};

TEST_F(DpCache, WritesBothLocationsAndReadsTheCurrentOne) {
  put(report(9));
  EXPECT_FALSE(fs::exists(sysFile()));
  EXPECT_TRUE(logged("pb_len: 9 is too small. returning"));
  put(report(10));
  ASSERT_TRUE(fs::exists(sysFile()));
  ASSERT_TRUE(fs::exists(userFile()));
  EXPECT_EQ(get(), 10);
  EXPECT_EQ(last_, report(10));
  // One compact line with sorted keys and a 64-digit digest.
  const auto doc = nlohmann::json::parse(readFile(sysFile()));
  EXPECT_EQ(readFile(sysFile()), doc.dump());
  EXPECT_EQ(doc["body"]["collection_time"], kT);
  EXPECT_EQ(doc["body"]["version"], 4);
  EXPECT_EQ(doc["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(readFile(userFile()), readFile(sysFile()));
}

TEST_F(DpCache, AgeVersionAndProductRules) {
  struct Case {
    const char* name;
    int64_t readAt;
    uint32_t version;
    uint64_t products;
    bool served;
    const char* line;
  };
  const Case cases[] = {
      {"just before 7 days", kT + 604799, 0, 0, true, nullptr},
      {"7 days", kT + 604800, 0, 0, false, "entry is too old collected:[2023-11-14 22:13:20 UTC] expired:[2023-11-21 22:13:20 UTC]"},
      {"future", kT - 1, 0, 0, false, "entry cannot be newer than now collected:[2023-11-14 22:13:20 UTC]"},
      {"any version", kT, 0, 0b001, true, nullptr},
      {"same version", kT, 4, 0b001, true, nullptr},
      {"other version", kT, 5, 0, false, "version don't match requested 5 has 4"},
      {"missing product", kT, 0, 0b101, false, "products don't match requested 5 has 1"},
  };
  for (const Case& c : cases) {
    now = kT;
    put(report(40));
    now = c.readAt;
    EXPECT_EQ(get(c.version, c.products) >= 0, c.served) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line)) << c.name;
      EXPECT_FALSE(fs::exists(sysFile())) << c.name;
      EXPECT_FALSE(fs::exists(userFile())) << c.name;
    }
  }
  now = kT;
  put(report(40), 4, 0b111);
  EXPECT_EQ(get(0, 0b101), 40);
}

TEST_F(DpCache, TamperedReportOrOtherDeviceFailsVerification) {
  put(report(30));
  auto doc = nlohmann::json::parse(readFile(sysFile()));
  std::string pb = doc["body"]["dp_pb"];
  pb[3] = pb[3] == 'A' ? 'B' : 'A';
  doc["body"]["dp_pb"] = pb;
  std::ofstream(sysFile()) << doc.dump();
  EXPECT_EQ(get(), -1);
  EXPECT_TRUE(logged("file verification failed"));
  EXPECT_FALSE(fs::exists(sysFile()));
  // Clearing stops at the missing System file: the untouched User copy stays
  // and is verified on its own when read.
  EXPECT_TRUE(fs::exists(userFile()));

  put(report(30));
  cache_->setDeviceId("another-device");
  EXPECT_EQ(get(), -1);
  EXPECT_FALSE(fs::exists(sysFile()));

  // A file that is not a signed document is removed too.
  cache_->setDeviceId("4C4C4544-0042-3510-8051-B7C04F4E3232");
  put(report(30));
  std::ofstream(sysFile()) << "{\"body\": {}, \"hash\": 5}";
  EXPECT_EQ(get(), -1);
  EXPECT_TRUE(logged("hash is not a string"));
  EXPECT_FALSE(fs::exists(userFile()));
}

TEST_F(DpCache, EntryLargerThanTheCapacityIsRefused) {
  put(report(100));
  EXPECT_EQ(get(0, 0, 99), -1);
  EXPECT_TRUE(logged("cached report of 100 bytes does not fit the 99-byte buffer"));
  EXPECT_FALSE(fs::exists(sysFile()));
  put(report(100));
  EXPECT_EQ(get(0, 0, 100), 100);
}

TEST_F(DpCache, FilesAreOwnerOnlyAndTheUserFileBelongsToItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the User folder to another user";
  ASSERT_EQ(chown((dir_ / "user").c_str(), 65534, 65534), 0);
  put(report(20));
  struct stat s{}, u{}, l{};
  ASSERT_EQ(stat(sysFile().c_str(), &s), 0);
  ASSERT_EQ(stat(userFile().c_str(), &u), 0);
  ASSERT_EQ(stat((dir_ / "user" / "dp_cache.lock").c_str(), &l), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(u.st_mode & 0777, 0600u);
  EXPECT_EQ(s.st_uid, 0u);
  EXPECT_EQ(u.st_uid, 65534u);
  EXPECT_EQ(u.st_gid, 65534u);
  EXPECT_EQ(l.st_uid, 65534u);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_ / "user"))
    EXPECT_TRUE(e.path().filename() == "dp_cache" || e.path().filename() == "dp_cache.lock") << e.path();
}

TEST_F(DpCache, TwoProcessesWritingAtOnceLeaveAValidFile) {
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      auto mine = make();
      mine->setDeviceId("4C4C4544-0042-3510-8051-B7C04F4E3232");
      mine->setLocation((dir_ / "user").c_str(), DP_CACHE_LOCATION_USER);
      mine->setLocation((dir_ / "sys").c_str(), DP_CACHE_LOCATION_SYSTEM);
      for (int i = 0; i < 150; ++i) {
        const auto r = report(500 + k * 1000 + i, static_cast<uint8_t>(k));
        mine->write(r.data(), static_cast<int32_t>(r.size()), 4, 1);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    waitpid(kid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const int32_t len = get();
  EXPECT_TRUE(len == 649 || len == 1649) << len;
  EXPECT_FALSE(logged("file verification failed"));
}

TEST_F(DpCache, ClearStopsAtAMissingSystemFile) {
  put(report(20));
  fs::remove(sysFile());
  cache_->clear();
  EXPECT_TRUE(fs::exists(userFile()));
  put(report(20));
  cache_->clear();
  EXPECT_FALSE(fs::exists(sysFile()));
  EXPECT_FALSE(fs::exists(userFile()));
  EXPECT_TRUE(logged("cache cleared"));
}

TEST_F(DpCache, WriteWithOnlyTheSystemLocationWritesItAndReportsTheUserSlot) {
  auto c = make();
  c->setLocation((dir_ / "only").c_str(), DP_CACHE_LOCATION_SYSTEM);
  const auto r = report(20);
  c->write(r.data(), 20, 1, 1);
  EXPECT_TRUE(fs::exists(dir_ / "only" / "dp_cache"));
  EXPECT_TRUE(logged("write to cache failed [no location for User]"));
  c->setLocation(nullptr, 0);
  c->setLocation((dir_ / "x").c_str(), 2);
  EXPECT_TRUE(logged("path is null or wrong type received"));
  EXPECT_EQ(c->currentLocation(), DP_CACHE_LOCATION_SYSTEM);
  // Created folders are owner-only.
  EXPECT_EQ(fs::status(dir_ / "only").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DpCache, InstallationKeyIsCreatedOnceAndMustBeOwnerOnly) {
  const std::string path = (dir_ / "state" / "dp_cache.key").string();
  std::string error;
  const auto first = zavo::loadOrCreateDpCacheKey(path, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(zavo::loadOrCreateDpCacheKey(path), first);

  chmod(path.c_str(), 0644);
  EXPECT_FALSE(zavo::loadOrCreateDpCacheKey(path, &error));
  EXPECT_NE(error.find("mode 0600"), std::string::npos);
  chmod(path.c_str(), 0600);
  std::ofstream(path, std::ios::app) << "x";
  EXPECT_FALSE(zavo::loadOrCreateDpCacheKey(path, &error));
  const std::string link = (dir_ / "state" / "link.key").string();
  fs::remove(path);
  ASSERT_TRUE(zavo::loadOrCreateDpCacheKey(path));
  fs::create_symlink(path, link);
  EXPECT_FALSE(zavo::loadOrCreateDpCacheKey(link));

  // Without a usable key nothing is written and nothing is trusted.
  DevPostureCache::Options o;
  o.key = [](std::string* e) {
    *e = "signing key unavailable";
    return std::optional<DpCacheKey>();
  };
  DevPostureCache noKey(o);
  noKey.setLocation((dir_ / "nk").c_str(), 0);
  const auto r = report(20);
  noKey.write(r.data(), 20, 1, 1);
  EXPECT_TRUE(logged("write to cache failed [signing key unavailable]"));
  EXPECT_FALSE(fs::exists(dir_ / "nk" / "dp_cache"));
}

TEST_F(DpCache, FlatInterfaceUsesTheInstallationKey) {
  zavo::paths::ScopedTestRoot root;
  const std::string folder = (root.path() / "group").string();
  set_dp_cache_device_id("device-1");
  set_dp_cache_location(folder.c_str(), DP_CACHE_LOCATION_USER);
  set_dp_cache_location(folder.c_str(), DP_CACHE_LOCATION_SYSTEM);
  const auto r = report(64);
  write_dp_to_cache(r.data(), 64, 2, 3);
  uint8_t buf[8192];
  int32_t len = 0;
  read_dp_from_cache(buf, sizeof buf, &len, 2, 1);
  EXPECT_EQ(len, 64);
  EXPECT_TRUE(fs::exists(zavo::dpCacheKeyPath()));
  clear_dp_cache();
  len = 0;
  read_dp_from_cache(buf, sizeof buf, &len, 2, 1);
  EXPECT_EQ(len, 0);
}

}  // namespace
