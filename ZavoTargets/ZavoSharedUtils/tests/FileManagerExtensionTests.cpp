#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <zavo/defaults/defaults.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <zavo/testing/log_capture.hpp>
#include "ZavoSharedUtils/FileManagerExtension.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

struct Meta {
  uid_t uid;
  mode_t mode;
};
Meta metaOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

bool logged(zavo::testing::LogCapture& log, const std::string& text) {
  for (const auto& r : log.records())
    if (r.message == text) return true;
  return false;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An account made for the test and removed afterwards.
class TestUser {
 public:
  TestUser() : name_("zavoft" + std::to_string(::getpid() % 100000)) {
    if (run("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " 2>/dev/null") != 0) return;
    if (struct passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~TestUser() {
    if (uid_) run("userdel " + name_ + " 2>/dev/null");
  }
  const std::string& name() const { return name_; }
  std::optional<uid_t> uid() const { return uid_; }

 private:
  std::string name_;
  std::optional<uid_t> uid_;
};

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "placing files for another account needs root";
    if (!user.uid()) GTEST_SKIP() << "could not create a test account (useradd)";
    fs::create_directories(handOver);
    fs::permissions(handOver, fs::perms(01777), fs::perm_options::replace);
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  paths::ScopedTestRoot root;
  TestUser user;
  fs::path handOver = root.path() / "run" / "zavo" / "reports";
  fs::path tmp = root.path() / "tmp";
  FileManager& manager = FileManager::defaultManager();
};

}  // namespace

TEST_F(FileManagerTest, TempFileIsPrivateAndBelongsToTheAccount) {
  auto file = manager.createFileInTempFolder("collect.log", user.name());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename(), "collect.log");
  EXPECT_EQ(file->parent_path().parent_path(), handOver);
  EXPECT_EQ(metaOf(*file).uid, *user.uid());
  EXPECT_EQ(metaOf(*file).mode, 0644u);
  EXPECT_EQ(metaOf(file->parent_path()).uid, *user.uid());
  EXPECT_EQ(metaOf(file->parent_path()).mode, 0700u);
  EXPECT_EQ(fs::file_size(*file), 0u);
  // Each call gets its own directory: no name is predictable.
  auto second = manager.createFileInTempFolder("collect.log", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->parent_path(), file->parent_path());
  EXPECT_EQ(metaOf(*second).uid, 0u);

  // Without the hand-over folder, the temporary directory is used the same way.
  fs::remove_all(handOver);
  zavo::testing::LogCapture log;
  auto fallback = manager.createFileInTempFolder("collect.log", user.name());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->parent_path().parent_path(), tmp);
  EXPECT_EQ(metaOf(*fallback).uid, *user.uid());
  EXPECT_TRUE(logged(log, "failed to create file at " + handOver.string() + ", try fallback"));

  EXPECT_FALSE(manager.createFileInTempFolder("x", std::string("no-such-account-zavo")));
  EXPECT_FALSE(manager.createFileInTempFolder("../escape", std::nullopt));
}

TEST_F(FileManagerTest, SharedContainerFileReplacesWhatWasThereAndNeverFollowsALink) {
  {
    zavo::testing::LogCapture log;
    EXPECT_FALSE(manager.createFileInSharedContainer("a.log", user.name(), paths::kAppGroupIdentifier));
    EXPECT_TRUE(logged(log, "failed to get container URL"));
  }
  const fs::path container = paths::groupContainerDir();
  fs::create_directories(container);
  writeText(container / "a.log", "old content");
  auto file = manager.createFileInSharedContainer("a.log", user.name(), paths::kAppGroupIdentifier);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, container / "a.log");
  EXPECT_EQ(fs::file_size(*file), 0u);
  EXPECT_EQ(metaOf(*file).uid, *user.uid());

  const fs::path victim = root.path() / "victim";
  writeText(victim, "root's file");
  fs::create_symlink(victim, container / "b.log");
  auto linked = manager.createFileInSharedContainer("b.log", user.name(), paths::kAppGroupIdentifier);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(fs::is_symlink(*linked));
  EXPECT_EQ(readText(victim), "root's file");
  EXPECT_EQ(metaOf(victim).uid, 0u);

  EXPECT_FALSE(manager.createFileInSharedContainer("c.log", std::nullopt, "OTHER.group"));
  EXPECT_FALSE(manager.createFileInSharedContainer("d.log", std::string("no-such-account-zavo"),
                                                   paths::kAppGroupIdentifier));
}

TEST_F(FileManagerTest, CopiesReplaceTheTargetWithoutFollowingLinks) {
  const fs::path src = root.path() / "src";
  const fs::path dest = root.path() / "dest";
  fs::create_directories(src);
  fs::create_directories(dest);
  writeText(src / "report.txt", "report");

  // Same folder: nothing copied, the owner still applied.
  auto same = manager.createCopy(src / "report.txt", src, user.name());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, src / "report.txt");
  EXPECT_EQ(metaOf(src / "report.txt").uid, *user.uid());

  const fs::path victim = root.path() / "victim";
  writeText(victim, "untouched");
  fs::create_symlink(victim, dest / "report.txt");
  auto copy = manager.createCopy(src / "report.txt", dest, user.name());
  ASSERT_TRUE(copy);
  EXPECT_FALSE(fs::is_symlink(*copy));
  EXPECT_EQ(readText(*copy), "report");
  EXPECT_EQ(metaOf(*copy).uid, *user.uid());
  EXPECT_EQ(readText(victim), "untouched");

  // An unknown account still gives the copy.
  EXPECT_TRUE(manager.createCopy(src / "report.txt", dest, std::string("no-such-account-zavo")));

  // An item that cannot be removed: no copy.
  fs::create_directories(dest / "blocked.txt" / "inside");
  writeText(src / "blocked.txt", "x");
  zavo::testing::LogCapture log;
  EXPECT_FALSE(manager.createCopy(src / "blocked.txt", dest, std::nullopt));
  bool copyFailure = false;
  for (const auto& r : log.records()) copyFailure |= r.message.rfind("failed to copy item. Error:", 0) == 0;
  EXPECT_TRUE(copyFailure);
  EXPECT_TRUE(fs::is_directory(dest / "blocked.txt" / "inside"));
}

TEST_F(FileManagerTest, TempCopyGoesToAPrivateDirectoryThenFallsBack) {
  const fs::path source = root.path() / "daemon_log.txt";
  writeText(source, "log lines");
  auto copy = manager.createTempCopy(source, paths::kAppGroupIdentifier, user.name());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->parent_path().parent_path(), handOver);
  EXPECT_EQ(readText(*copy), "log lines");
  EXPECT_EQ(metaOf(*copy).uid, *user.uid());
  EXPECT_EQ(metaOf(copy->parent_path()).uid, *user.uid());
  EXPECT_EQ(metaOf(copy->parent_path()).mode, 0700u);

  // No hand-over folder and no container: a private directory in the
  // temporary directory.
  fs::remove_all(handOver);
  auto fallback = manager.createTempCopy(source, "OTHER.group", user.name());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->parent_path().parent_path(), tmp);
  EXPECT_EQ(readText(*fallback), "log lines");
  // With the container: the copy goes there.
  fs::create_directories(paths::groupContainerDir());
  auto inContainer = manager.createTempCopy(source, paths::kAppGroupIdentifier, std::nullopt);
  EXPECT_EQ(inContainer, paths::groupContainerDir() / "daemon_log.txt");

  EXPECT_FALSE(manager.createTempCopy(root.path() / "missing", "OTHER.group", std::nullopt));
  EXPECT_FALSE(manager.createTempCopy(source, paths::kAppGroupIdentifier, std::string("no-such-account-zavo")));
}

TEST(FileManagerListing, NewestFilesPerPrefix) {
  paths::ScopedTestRoot root;
  const fs::path dir = root.path() / "logs";
  fs::create_directories(dir / "abfolder.log");
  const auto base = Clock::now() - std::chrono::hours(10);
  auto make = [&](const std::string& name, int hour) {
    writeText(dir / name, name);
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(10) + std::chrono::hours(hour));
  };
  make("abc.log", 3);
  make("a1.log", 5);
  make("a2.log", 1);
  make(".a-hidden.log", 9);
  make("a3.txt", 9);
  make("a4.log.gz", 9);
  fs::create_symlink(dir / "a1.log", dir / "alink.log");

  FileManager fm;
  auto names = [](const std::vector<fs::path>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.filename().string());
    return out;
  };
  const std::vector<std::string> both{"a1.log", "abc.log", "a2.log", "abc.log"};
  EXPECT_EQ(names(fm.contentsOfDirectory(dir, {"a", "ab"}, {"log"}, DateRange::all(), 10)), both);
  EXPECT_TRUE(fm.contentsOfDirectory(dir, {"a", "ab"}, {"log"}, DateRange::all(), 0).empty());
  const std::vector<std::string> newestTwo{"a1.log", "abc.log"};
  EXPECT_EQ(names(fm.contentsOfDirectory(dir, {"a"}, {"log"}, DateRange::all(), 2)), newestTwo);
  // Only membership in the range counts; open-ended ranges work both ways.
  const std::vector<std::string> early{"abc.log", "a2.log"};
  EXPECT_EQ(names(fm.contentsOfDirectory(dir, {"a"}, {"log"}, DateRange::upTo(base + std::chrono::hours(4)), 5)),
            early);
  const std::vector<std::string> late{"a1.log"};
  EXPECT_EQ(names(fm.contentsOfDirectory(dir, {"a"}, {"log"}, DateRange::from(base + std::chrono::hours(4)), 5)),
            late);
  EXPECT_THROW(fm.contentsOfDirectory(dir / "missing", {"a"}, {"log"}, DateRange::all(), 5), fs::filesystem_error);
}

TEST(EnvironmentUtilsTest, DeveloperScreenAndDeviceType) {
  paths::ScopedTestRoot root;
  defaults::Suite::setStandardDomain("com.zavonetworks.filemanager-test");
  auto& standard = defaults::Suite::standard();
  EXPECT_FALSE(EnvironmentUtils::showDeveloperScreen());
  standard.set("developer.showScreen", plist::Value("true"));
  EXPECT_FALSE(EnvironmentUtils::showDeveloperScreen());
  standard.set("developer.showScreen", plist::Value(true));
  EXPECT_TRUE(EnvironmentUtils::showDeveloperScreen());

  EXPECT_EQ(EnvironmentUtils::rawValue(EnvironmentUtils::DeviceType::mac), "mac");
  EXPECT_EQ(EnvironmentUtils::deviceTypeFromRawValue("ios"), EnvironmentUtils::DeviceType::ios);
  EXPECT_FALSE(EnvironmentUtils::deviceTypeFromRawValue("Mac"));
}
