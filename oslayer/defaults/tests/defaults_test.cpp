#include "zavo/defaults/defaults.hpp"
#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"

#include <zavo/testing/child.hpp>
#include <zavo/testing/staging.hpp>
#include <zavo/testing/test_queue.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

using namespace zavo::defaults;
using zavo::testing::Child;
namespace plist = zavo::plist;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kHelper = ZAVO_BINARY_DIR "/bin/defaults_test_helper";
const std::string kTool = ZAVO_BINARY_DIR "/bin/zavo-defaults";
constexpr auto kWait = 10s;

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A serial executor on its own thread.
using zavo::testing::TestQueue;

// Collects changes handed to an observer.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Change> changes;
  std::vector<std::thread::id> threads;

  std::function<void(const Change&)> callback() {
    return [this](const Change& c) {
      std::lock_guard l(m);
      changes.push_back(c);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return changes.size() >= n; });
  }
  std::vector<Change> snapshot() {
    std::lock_guard l(m);
    return changes;
  }
};

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class DefaultsTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root_;
};

}  // namespace

TEST(DefaultsKeys, FileNamesCannotLeaveTheSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"officeModeWsDoorbell", "officeModeWsDoorbell"},
      {"developer.showClock", "developer.showClock"},
      {"vpn_client_fqdn_cach_dns_packet_mac", "vpn_client_fqdn_cach_dns_packet_mac"},
      {".", "%2E"},
      {"..", "%2E."},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {".tmp.1.2.3", "%2Etmp.1.2.3"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"sp ace", "sp%20ace"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
  };
  for (const auto& [key, file] : cases) {
    EXPECT_EQ(Suite::fileNameForKey(key), file) << key;
    EXPECT_EQ(Suite::keyForFileName(file), key) << file;
  }
  EXPECT_EQ(Suite::fileNameForKey(""), std::nullopt);
  EXPECT_TRUE(Suite::fileNameForKey(std::string(255, 'k')));
  EXPECT_EQ(Suite::fileNameForKey(std::string(256, 'k')), std::nullopt);
  EXPECT_EQ(Suite::fileNameForKey(std::string(86, '/')), std::nullopt);  // 258 bytes encoded
  // Names that no key produces: temporaries, non-canonical or broken escapes.
  for (const char* name : {".tmp.1.2.3", ".hidden", "%41", "%2e", "%2", "%", "%ZZ", "a%2"})
    EXPECT_EQ(Suite::keyForFileName(name), std::nullopt) << name;
}

TEST(DefaultsNames, InvalidSuiteNamesAreRefused) {
  zavo::paths::ScopedTestRoot root;
  for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden", "sp ace"}) {
    try {
      Suite s(bad);
      ADD_FAILURE() << bad;
    } catch (const DefaultsError& e) {
      EXPECT_EQ(e.code(), DefaultsError::Code::invalidName);
    }
  }
  EXPECT_NO_THROW(Suite("QX7WD2RM5T.group"));
}

TEST_F(DefaultsTest, TypedValuesRoundTripOneFilePerKey) {
  Suite s("QX7WD2RM5T.group");
  const auto when = *plist::Date::fromISO8601("2026-12-17T10:40:07.25Z");
  s.set("bool", plist::Value(true));
  s.set("int", plist::Value(std::int64_t{-42}));
  s.set("uint", plist::Value(std::numeric_limits<std::uint64_t>::max()));
  s.set("real", plist::Value(2.5));
  s.set("string", plist::Value("hello"));
  s.set("data", plist::Value(plist::Data{1, 2, 3}));
  s.set("date", plist::Value(when));
  s.set("array", plist::Value(plist::Array{plist::Value("a"), plist::Value("b")}));
  s.set("dict", plist::Value(plist::Dictionary{{"k", plist::Value("v")}}));

  EXPECT_EQ(s.boolean("bool"), true);
  EXPECT_EQ(s.integer("int"), -42);
  EXPECT_EQ(s.unsignedInteger("uint"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.real("real"), 2.5);
  EXPECT_EQ(s.string("string"), "hello");
  EXPECT_EQ(s.data("data"), (plist::Data{1, 2, 3}));
  EXPECT_EQ(s.date("date"), when);
  EXPECT_EQ(s.array("array")->size(), 2u);
  EXPECT_EQ(s.dictionary("dict")->at("k"), plist::Value("v"));
  // A typed read of another kind gives nothing; the value is still there.
  EXPECT_EQ(s.integer("string"), std::nullopt);
  EXPECT_EQ(s.boolean("int"), std::nullopt);
  EXPECT_EQ(s.real("int"), std::nullopt);
  EXPECT_EQ(s.string("missing"), std::nullopt);

  const fs::path user = s.directory() / "user";
  EXPECT_EQ(s.directory(), zavo::paths::groupContainerDir() / "defaults/suites/QX7WD2RM5T.group");
  std::ifstream in(user / "date");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"$date":"2026-12-17T10:40:07.25Z"})");
  EXPECT_EQ(modeOf(user), 02775u);
  EXPECT_EQ(modeOf(user / "date"), 0664u);

  plist::Dictionary all = s.dictionaryRepresentation();
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(all.at("real"), plist::Value(2.5));

  s.remove("string");
  s.remove("never-there");
  EXPECT_EQ(s.object("string"), std::nullopt);
  EXPECT_FALSE(fs::exists(user / "string"));
  EXPECT_EQ(s.dictionaryRepresentation().size(), 8u);
  // Another instance (as another process would) sees the same.
  EXPECT_EQ(Suite("QX7WD2RM5T.group").dictionaryRepresentation(), s.dictionaryRepresentation());
}

TEST_F(DefaultsTest, HostileKeysStayInsideTheSuite) {
  Suite s("suite");
  const std::string keys[] = {"../../../escape", "/etc/x", "..", ".", "a/../../b", "%2E%2E"};
  for (const auto& k : keys) s.set(k, plist::Value(k));
  for (const auto& k : keys) EXPECT_EQ(s.string(k), k);
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, std::size(keys));
  for (auto& e : fs::directory_iterator(s.directory() / "user")) EXPECT_TRUE(e.is_regular_file()) << e.path();
  EXPECT_EQ(s.dictionaryRepresentation().size(), std::size(keys));
  try {
    s.set("", plist::Value(1));
    ADD_FAILURE();
  } catch (const DefaultsError& e) {
    EXPECT_EQ(e.code(), DefaultsError::Code::invalidKey);
  }
}

TEST_F(DefaultsTest, CorruptOrOddFilesReadAsAbsent) {
  Suite s("suite");
  s.set("good", plist::Value(1));
  const fs::path user = s.directory() / "user";
  writeFile(user / "text", "not json");
  writeFile(user / "null", "null");
  writeFile(user / "torn", R"({"$data":"AAAA)");
  writeFile(user / "empty", "");
  writeFile(user / ".tmp.99.0.1", R"("leftover of a killed writer")");
  fs::create_directory(user / "dir");
  ASSERT_EQ(::mkfifo((user / "fifo").c_str(), 0644), 0);  // must not block the reader
  fs::create_symlink(user / "good", user / "link");
  { std::ofstream(user / "huge").close(); }
  fs::resize_file(user / "huge", 9u << 20);
  for (const char* key : {"text", "null", "torn", "empty", "dir", "fifo", "link", "huge"})
    EXPECT_EQ(s.object(key), std::nullopt) << key;
  plist::Dictionary all = s.dictionaryRepresentation();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("good"), plist::Value(1));
  // A corrupt value is replaced by the next write.
  s.set("torn", plist::Value("fixed"));
  EXPECT_EQ(s.string("torn"), "fixed");
  // Values too large to read back are refused when written.
  try {
    s.set("big", plist::Value(std::string(9u << 20, 'x')));
    ADD_FAILURE();
  } catch (const DefaultsError& e) {
    EXPECT_EQ(e.code(), DefaultsError::Code::encoding);
  }
  EXPECT_THROW(s.set("utf8", plist::Value(std::string("\xff"))), DefaultsError);
  EXPECT_EQ(s.object("utf8"), std::nullopt);
}

TEST_F(DefaultsTest, ManagedOverlayWinsAndCannotBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the managed overlay counts only when root owns it";
  Suite s("com.zavonetworks.mac.client");
  s.set("demHwEnabled", plist::Value(true));
  s.set("free", plist::Value(1));
  const fs::path managed = zavo::paths::managedPrefsDir() / "com.zavonetworks.mac.client.json";
  writeFile(managed, R"({"demHwEnabled": false, "onlyManaged": "x"})");
  EXPECT_EQ(s.boolean("demHwEnabled"), false);
  EXPECT_TRUE(s.isManaged("demHwEnabled"));
  EXPECT_FALSE(s.isManaged("free"));
  for (auto op : {+[](Suite& x) { x.set("demHwEnabled", plist::Value(true)); },
                  +[](Suite& x) { x.remove("onlyManaged"); }}) {
    try {
      op(s);
      ADD_FAILURE();
    } catch (const DefaultsError& e) {
      EXPECT_EQ(e.code(), DefaultsError::Code::managed);
    }
  }
  EXPECT_EQ(s.dictionaryRepresentation(),
            (plist::Dictionary{{"demHwEnabled", plist::Value(false)},
                               {"onlyManaged", plist::Value("x")},
                               {"free", plist::Value(1)}}));
  // The overlay is re-read when it changes, and a corrupt one is ignored.
  writeFile(managed, R"({"demHwEnabled": true, "extra": 12345})");
  EXPECT_EQ(s.integer("extra"), 12345);
  writeFile(managed, R"({"demHwEnabled": tru)");
  EXPECT_EQ(s.boolean("demHwEnabled"), true);  // the user part's value
  EXPECT_FALSE(s.isManaged("demHwEnabled"));
  writeFile(managed, R"(["not", "a", "dictionary"])");
  EXPECT_FALSE(s.isManaged("demHwEnabled"));
  // An overlay that someone other than root could have written is not believed.
  writeFile(managed, R"({"free": 2})");
  EXPECT_EQ(s.integer("free"), 2);
  fs::permissions(managed, fs::perms(0666));
  EXPECT_EQ(s.integer("free"), 1);
  fs::permissions(managed, fs::perms(0644));
  ASSERT_EQ(::chown(managed.c_str(), 65534, 65534), 0);
  EXPECT_EQ(s.integer("free"), 1);
  EXPECT_FALSE(s.isManaged("free"));
  fs::remove(managed);
  s.set("demHwEnabled", plist::Value(false));
  EXPECT_EQ(s.boolean("demHwEnabled"), false);
}

TEST_F(DefaultsTest, StandardStoreIsAPerProcessDomainBesideTheSuites) {
  Suite::setStandardDomain("com.zavonetworks.test");
  EXPECT_EQ(Suite::standardDomain(), "com.zavonetworks.test");
  EXPECT_EQ(Suite::standard().scope(), Suite::Scope::standard);
  EXPECT_EQ(Suite::standard().name(), "com.zavonetworks.test");
  // standard() keeps the directory of its first use, so this test works on
  // its own instance of the same store.
  Suite standard("com.zavonetworks.test", Suite::Scope::standard);
  EXPECT_EQ(standard.directory(), zavo::paths::groupContainerDir() / "defaults/standard/com.zavonetworks.test");
  standard.set("oldBypassModeEnabled", plist::Value(false));
  Suite sameNameSuite("com.zavonetworks.test");
  EXPECT_EQ(sameNameSuite.object("oldBypassModeEnabled"), std::nullopt);
  EXPECT_EQ(Suite("com.zavonetworks.test", Suite::Scope::standard).boolean("oldBypassModeEnabled"), false);
  // Deployment-time settings of the process arrive through the managed overlay.
  if (::geteuid() == 0) {
    writeFile(zavo::paths::managedPrefsDir() / "com.zavonetworks.test.json", R"({"demHwEnabled": false})");
    EXPECT_EQ(standard.boolean("demHwEnabled"), false);
  }
  EXPECT_THROW(Suite::setStandardDomain("../x"), DefaultsError);
}

TEST_F(DefaultsTest, RootWrittenKeysLiveInTheRootPart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-written keys are written by root";
  Suite s("QX7WD2RM5T.group");
  const fs::path user = s.directory() / "user", rootPart = s.directory() / "root";
  // A value planted in the user part before the key was marked is not believed.
  s.set("alwaysOnEnabled", plist::Value(false));
  s.markRootWritten("alwaysOnEnabled");
  EXPECT_TRUE(s.isRootWritten("alwaysOnEnabled"));
  EXPECT_EQ(s.object("alwaysOnEnabled"), std::nullopt);
  EXPECT_FALSE(s.dictionaryRepresentation().count("alwaysOnEnabled"));

  s.set("alwaysOnEnabled", plist::Value(true));
  EXPECT_TRUE(fs::exists(rootPart / "alwaysOnEnabled"));
  EXPECT_FALSE(fs::exists(user / "alwaysOnEnabled"));
  EXPECT_EQ(modeOf(rootPart), 0755u);
  EXPECT_EQ(modeOf(rootPart / "alwaysOnEnabled"), 0644u);

  // A process that never marked the key still finds it root-written.
  Suite other("QX7WD2RM5T.group");
  EXPECT_TRUE(other.isRootWritten("alwaysOnEnabled"));
  EXPECT_EQ(other.boolean("alwaysOnEnabled"), true);
  other.set("alwaysOnEnabled", plist::Value(false));  // root may
  EXPECT_EQ(s.boolean("alwaysOnEnabled"), false);
  EXPECT_FALSE(fs::exists(user / "alwaysOnEnabled"));

  s.set("plain", plist::Value("user part"));

  // Another user: reads the key, its write is refused by the code and, when
  // it goes around the code, by the directory's permissions.
  fs::permissions(root_.path(), fs::perms(0755));
  zavo::testing::StagingDir stage;
  if (auto why = stage.unavailable()) GTEST_SKIP() << *why;
  const std::string tool = stage.stage(kTool), helper = stage.stage(kHelper);
  const auto nobody = stage.as(65534);
  auto read = zavo::testing::run({tool, "read", "QX7WD2RM5T.group", "alwaysOnEnabled"}, nobody);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "false\n");
  auto write = zavo::testing::run({tool, "write", "QX7WD2RM5T.group", "alwaysOnEnabled", "-bool", "true"}, nobody);
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.err.find("can only be written by root"), std::string::npos) << write.err;
  auto del = zavo::testing::run({tool, "delete", "QX7WD2RM5T.group", "alwaysOnEnabled"}, nobody);
  EXPECT_EQ(del.status, 1);
  auto direct = zavo::testing::run({helper, "try-create", rootPart.string()}, nobody);
  EXPECT_EQ(direct.status, EACCES);
  EXPECT_EQ(zavo::testing::run({kHelper, "try-create", rootPart.string()}).status, 0);  // root can
  EXPECT_EQ(s.boolean("alwaysOnEnabled"), false);

  s.remove("alwaysOnEnabled");
  EXPECT_FALSE(fs::exists(rootPart / "alwaysOnEnabled"));
  EXPECT_EQ(s.object("alwaysOnEnabled"), std::nullopt);
}

TEST_F(DefaultsTest, ObserversSeeChangesThroughTheirExecutor) {
  Suite s("suite");
  TestQueue queue;
  Recorder rec, other;
  // The suite's directories do not exist yet: they are picked up when made.
  Observation obs = s.observe("doorbell", rec.callback(), queue.executor());
  Observation unrelated = s.observe("other", other.callback(), queue.executor());
  s.set("doorbell", plist::Value(1));
  ASSERT_TRUE(rec.waitFor(1));
  s.remove("doorbell");
  s.remove("doorbell");            // nothing changes
  s.set("unobserved", plist::Value(1));
  s.set("doorbell", plist::Value(2));
  s.set("doorbell", plist::Value(2));  // the same value: no change
  s.set("other", plist::Value(9));
  ASSERT_TRUE(other.waitFor(1));
  ASSERT_TRUE(rec.waitFor(2));
  // Changes may merge, but the last one seen must be the value now stored,
  // and each change's old value is the previous change's new one.
  auto waitUntilLast = [&](const plist::Value& v) {
    for (int i = 0; i < 100; ++i) {
      auto c = rec.snapshot();
      if (c.back().newValue == v) return true;
      rec.waitFor(c.size() + 1, 100ms);
    }
    return false;
  };
  ASSERT_TRUE(waitUntilLast(plist::Value(2)));
  auto changes = rec.snapshot();
  EXPECT_EQ(changes[0].key, "doorbell");
  EXPECT_EQ(changes[0].oldValue, std::nullopt);
  EXPECT_EQ(changes[0].newValue, plist::Value(1));
  for (size_t i = 1; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].oldValue, changes[i - 1].newValue);
    EXPECT_NE(changes[i].oldValue, changes[i].newValue);
  }
  {
    std::lock_guard l(rec.m);
    for (auto id : rec.threads) EXPECT_EQ(id, queue.id());
  }

  // After cancel nothing more arrives; `other` still does (its change comes
  // after the doorbell's, so had the doorbell been delivered we would see it).
  obs.cancel();
  EXPECT_FALSE(obs.active());
  const size_t before = rec.snapshot().size();
  s.set("doorbell", plist::Value(3));
  s.set("other", plist::Value(10));
  ASSERT_TRUE(other.waitFor(2));
  EXPECT_EQ(rec.snapshot().size(), before);
}

TEST_F(DefaultsTest, CallbacksOnTheWatcherThreadMayCancelThemselves) {
  Suite s("suite");
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  Observation obs;
  obs = s.observe("k", [&](const Change&) {
    std::lock_guard l(m);
    ++calls;
    obs.cancel();
    cv.notify_all();
  });
  s.set("k", plist::Value(1));
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return calls == 1; }));
}

TEST_F(DefaultsTest, ARootPartThatOthersControlIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-written keys are written by root";
  Suite s("QX7WD2RM5T.group");
  s.markRootWritten("routes");
  s.set("routes", plist::Value("root's"));
  const fs::path rootPart = s.directory() / "root";
  auto expectIgnoredAndRefused = [&](const char* why) {
    Suite fresh("QX7WD2RM5T.group");
    EXPECT_EQ(fresh.object("routes"), std::nullopt) << why;
    EXPECT_FALSE(fresh.isRootWritten("routes")) << why;
    EXPECT_FALSE(fresh.dictionaryRepresentation().count("routes")) << why;
    try {
      s.set("routes", plist::Value("again"));
      ADD_FAILURE() << why;
    } catch (const DefaultsError& e) {
      EXPECT_EQ(e.code(), DefaultsError::Code::io) << why;
      EXPECT_NE(std::string(e.what()).find("refusing"), std::string::npos) << e.what();
    }
  };
  fs::permissions(rootPart, fs::perms(0777));
  expectIgnoredAndRefused("root part writable by others");
  fs::permissions(rootPart, fs::perms(0755));
  EXPECT_EQ(Suite("QX7WD2RM5T.group").string("routes"), "root's");

  ASSERT_EQ(::chown(s.directory().c_str(), 65534, 65534), 0);
  expectIgnoredAndRefused("suite directory owned by another user");
  ASSERT_EQ(::chown(s.directory().c_str(), 0, 0), 0);

  fs::rename(rootPart, s.directory() / "elsewhere");
  fs::create_directory_symlink(s.directory() / "elsewhere", rootPart);
  expectIgnoredAndRefused("root part is a symbolic link");
  EXPECT_EQ(fs::read_symlink(rootPart), s.directory() / "elsewhere");
}

TEST_F(DefaultsTest, ARootPartMadeAfterObservingStartsIsWatched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-written keys are written by root";
  Suite s("QX7WD2RM5T.group");
  s.set("seed", plist::Value(0));
  fs::remove(s.directory() / "root");  // as left by a user's process: no root part yet
  Recorder rec;
  Observation obs = s.observe("fqdnResolutionRequest", rec.callback());
  Suite writer("QX7WD2RM5T.group");
  writer.markRootWritten("fqdnResolutionRequest");
  writer.set("fqdnResolutionRequest", plist::Value(plist::Data{1, 2}));
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.snapshot()[0].newValue, plist::Value(plist::Data{1, 2}));
  writer.set("fqdnResolutionRequest", plist::Value(plist::Data{3}));
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(rec.snapshot()[1].newValue, plist::Value(plist::Data{3}));
}

TEST_F(DefaultsTest, TemporariesOfDeadWritersAreSweptWhenOld) {
  Suite("suite").set("k", plist::Value(1));
  const fs::path user = Suite("suite").directory() / "user";
  writeFile(user / ".tmp.1.2.3", "old");
  writeFile(user / ".tmp.4.5.6", "fresh");
  fs::last_write_time(user / ".tmp.1.2.3", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  Suite reopened("suite");
  EXPECT_FALSE(fs::exists(user / ".tmp.1.2.3"));
  EXPECT_TRUE(fs::exists(user / ".tmp.4.5.6"));  // may belong to a writer at work
  EXPECT_EQ(reopened.integer("k"), 1);
}

TEST_F(DefaultsTest, ManagedOverlayChangesAreObserved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the managed overlay counts only when root owns it";
  Suite s("com.zavonetworks.mac.client");
  s.set("demPopProbeEnabled", plist::Value(false));
  Recorder rec;
  Observation obs = s.observe("demPopProbeEnabled", rec.callback());
  writeFile(zavo::paths::managedPrefsDir() / "com.zavonetworks.mac.client.json", R"({"demPopProbeEnabled":true})");
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.snapshot()[0].newValue, plist::Value(true));
  EXPECT_EQ(rec.snapshot()[0].oldValue, plist::Value(false));
}

TEST_F(DefaultsTest, TwoProcessesWritingDifferentKeysLoseNothing) {
  Child a({kHelper, "write-many", "QX7WD2RM5T.group", "a", "500"});
  Child b({kHelper, "write-many", "QX7WD2RM5T.group", "b", "500"});
  EXPECT_EQ(a.wait(120s), 0);
  EXPECT_EQ(b.wait(120s), 0);
  plist::Dictionary all = Suite("QX7WD2RM5T.group").dictionaryRepresentation();
  ASSERT_EQ(all.size(), 1000u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(all.at("a" + std::to_string(i)), plist::Value(i));
    EXPECT_EQ(all.at("b" + std::to_string(i)), plist::Value(i));
  }
}

TEST_F(DefaultsTest, AWriterKilledMidWriteLeavesAReadableSuite) {
  Suite s("QX7WD2RM5T.group");
  s.set("untouched", plist::Value("still here"));
  const size_t bytes = 512 * 1024;
  const plist::Value a(plist::Data(bytes, 'A')), b(plist::Data(bytes, 'B'));
  for (int round = 0; round < 5; ++round) {
    Child writer({kHelper, "write-loop", "QX7WD2RM5T.group", "big", std::to_string(bytes)});
    ASSERT_EQ(writer.readLine(kWait), "ready");
    writer.kill(SIGKILL);
    ASSERT_EQ(writer.wait(kWait), 128 + SIGKILL);
    auto v = Suite("QX7WD2RM5T.group").object("big");
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v == a || *v == b);
    EXPECT_EQ(s.string("untouched"), "still here");
    EXPECT_EQ(s.dictionaryRepresentation().size(), 2u);
  }
}

TEST_F(DefaultsTest, AWriteReachesAnObserverInAnotherProcess) {
  // This process writes, another observes.
  Child observer({kHelper, "observe", "QX7WD2RM5T.group", "officeModeWsDoorbell"});
  ASSERT_EQ(observer.readLine(kWait), "ready");
  Suite s("QX7WD2RM5T.group");
  s.set("officeModeWsDoorbell", plist::Value(7));
  EXPECT_EQ(observer.readLine(kWait), "7");
  EXPECT_EQ(observer.wait(kWait), 0);

  // Another process writes, this one observes; the delay is reported (the
  // figure to hold is checked by the benchmark, not here).
  std::mutex m;
  std::condition_variable cv;
  std::int64_t receivedAt = 0;
  std::optional<plist::Value> got;
  Observation obs = s.observe("officeModeWsDoorbell", [&](const Change& c) {
    std::lock_guard l(m);
    receivedAt = monotonicNs();
    got = c.newValue;
    cv.notify_all();
  });
  Child writer({kHelper, "write-timed", "QX7WD2RM5T.group", "officeModeWsDoorbell", "8"});
  auto sentAt = writer.readLine(kWait);
  ASSERT_TRUE(sentAt);
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, plist::Value(8));
  const double ms = static_cast<double>(receivedAt - std::stoll(*sentAt)) / 1e6;
  RecordProperty("cross_process_delay_ms", std::to_string(ms));
  std::printf("cross-process delay: %.2f ms\n", ms);
}
