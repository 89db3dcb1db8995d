#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <zavo/testing/log_capture.hpp>
#include "ZavoSharedUtils/PrivateReportDirectory.hpp"

namespace fs = std::filesystem;
using zavo::PrivateReportDirectory;
using zavo::PrivateReportDirectoryError;
using Step = PrivateReportDirectoryError::Step;

namespace {

constexpr const char* kPrefix = "com.zavonetworks.prerequisite-checks.";
constexpr const char* kFileName = "prerequisites_check.log";

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

void age(const fs::path& p, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

class PrivateReportDirectoryTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  fs::path parent = root.path() / "reports";
  void SetUp() override { fs::create_directories(parent); }
};

TEST_F(PrivateReportDirectoryTest, PublishesAPrivateDirectoryWithTheFile) {
  const auto file = PrivateReportDirectory::publish(bytes("report text"), kFileName, kPrefix, parent, std::nullopt);
  EXPECT_EQ(file.filename(), kFileName);
  const fs::path dir = file.parent_path();
  EXPECT_EQ(dir.parent_path(), parent);
  EXPECT_EQ(dir.filename().string().rfind(kPrefix, 0), 0u);
  EXPECT_EQ(dir.filename().string().size(), std::string(kPrefix).size() + 6);
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "report text");
  EXPECT_EQ(PrivateReportDirectory::owningDirectory(file.string(), kPrefix), dir);

  const auto empty = PrivateReportDirectory::publish({}, kFileName, kPrefix, parent, std::nullopt);
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_NE(empty.parent_path(), dir);  // every publication has its own directory
}

TEST_F(PrivateReportDirectoryTest, GivesFileAndDirectoryToTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const uid_t nobody = PrivateReportDirectory::uid("nobody").value_or(65534);
  const auto file = PrivateReportDirectory::publish(bytes("x"), kFileName, kPrefix, parent, nobody);
  struct stat fst {}, dst {};
  ASSERT_EQ(lstat(file.c_str(), &fst), 0);
  ASSERT_EQ(lstat(file.parent_path().c_str(), &dst), 0);
  EXPECT_EQ(fst.st_uid, nobody);
  EXPECT_EQ(dst.st_uid, nobody);
  EXPECT_EQ(fst.st_gid, getegid());  // the group is left alone
  EXPECT_EQ(dst.st_gid, getegid());
}

TEST_F(PrivateReportDirectoryTest, InvalidNamesCreateNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", kPrefix}, {".", kPrefix}, {"..", kPrefix}, {"a/b", kPrefix}, {kFileName, ""}, {kFileName, "a/b."}};
  for (const auto& [name, prefix] : cases) {
    try {
      PrivateReportDirectory::publish(bytes("x"), name, prefix, parent, std::nullopt);
      ADD_FAILURE() << "published " << name << " " << prefix;
    } catch (const PrivateReportDirectoryError& e) {
      EXPECT_EQ(e, PrivateReportDirectoryError(Step::invalidArgument, 22));
    }
  }
  EXPECT_EQ(entries(parent), 0u);
}

TEST_F(PrivateReportDirectoryTest, FailuresNameTheStepAndUndoEverything) {
  try {
    PrivateReportDirectory::publish(bytes("x"), kFileName, kPrefix, parent / "missing", std::nullopt);
    ADD_FAILURE();
  } catch (const PrivateReportDirectoryError& e) {
    EXPECT_EQ(e.step, Step::createDirectory);
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.description(), "step=createDirectory errno=2 (No such file or directory)");
  }

  // A write that fails half-way: the file and its directory are gone afterwards.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    PrivateReportDirectory::publish(bytes("more than four bytes"), kFileName, kPrefix, parent, std::nullopt);
    ADD_FAILURE();
  } catch (const PrivateReportDirectoryError& e) {
    EXPECT_EQ(e, PrivateReportDirectoryError(Step::writeFile, EFBIG));
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(entries(parent), 0u);

  EXPECT_EQ(PrivateReportDirectoryError(Step::createFile, 17).description(), "step=createFile errno=17 (File exists)");
  for (auto s : {Step::invalidArgument, Step::createDirectory, Step::openDirectory, Step::createFile, Step::writeFile,
                 Step::changeFileOwner, Step::changeDirectoryOwner})
    EXPECT_EQ(PrivateReportDirectoryError::stepFromRawValue(PrivateReportDirectoryError::rawValue(s)), s);
  EXPECT_FALSE(PrivateReportDirectoryError::stepFromRawValue("other"));
}

TEST(PrivateReportDirectoryNames, OwningDirectoryAndUserIds) {
  const std::string p = kPrefix;
  struct Case {
    std::string path, prefix;
    std::optional<fs::path> want;
  } cases[] = {
      {"/run/zavo/reports/" + p + "Ab12Cd/" + kFileName, p, fs::path("/run/zavo/reports/" + p + "Ab12Cd")},
      {"/run/zavo/reports/" + p + "/" + kFileName, p, std::nullopt},  // the name is only the prefix
      {std::string("/run/zavo/reports/other.Ab12Cd/") + kFileName, p, std::nullopt},
      {"", p, std::nullopt},
      {"/x/" + p + "1/f", std::string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivateReportDirectory::owningDirectory(c.path, c.prefix), c.want) << c.path;

  EXPECT_FALSE(PrivateReportDirectory::uid(""));
  EXPECT_FALSE(PrivateReportDirectory::uid("no-such-user-zv"));
  EXPECT_EQ(PrivateReportDirectory::uid("root"), 0u);
}

TEST(PrivateReportDirectoryNames, DefaultParentIsOutsidePrivateTmp) {
  zavo::paths::ScopedTestRoot root;
  EXPECT_EQ(PrivateReportDirectory::defaultParentDirectory(), zavo::paths::runDir() / "reports");
}

TEST_F(PrivateReportDirectoryTest, SweepRemovesOnlyOldCollectableDirectories) {
  zavo::testing::LogCapture logs;
  const auto young = PrivateReportDirectory::publish(bytes("y"), kFileName, kPrefix, parent, std::nullopt);
  const auto old = PrivateReportDirectory::publish(bytes("o"), kFileName, kPrefix, parent, std::nullopt);
  const auto crowded = PrivateReportDirectory::publish(bytes("c"), kFileName, kPrefix, parent, std::nullopt);
  std::ofstream(crowded.parent_path() / "extra") << "x";
  const auto emptyOld = parent / (std::string(kPrefix) + "empty1");
  fs::create_directory(emptyOld);  // file already collected: only the directory is left
  std::ofstream(parent / (std::string(kPrefix) + "plainfile")) << "x";
  fs::create_directory_symlink(old.parent_path(), parent / (std::string(kPrefix) + "link"));
  fs::create_directory(parent / "unrelated");
  age(old.parent_path(), 7200);
  age(crowded.parent_path(), 7200);
  age(emptyOld, 7200);
  age(parent / "unrelated", 7200);

  const auto r = PrivateReportDirectory::sweepLeftovers(kPrefix, kFileName, parent, 3600);
  EXPECT_EQ(r, (PrivateReportDirectory::SweepResult{2, 1, 1}));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old.parent_path()));
  EXPECT_FALSE(fs::exists(emptyOld));
  EXPECT_TRUE(fs::exists(crowded.parent_path() / "extra"));
  EXPECT_FALSE(fs::exists(crowded));  // the report itself went before the directory failed
  EXPECT_TRUE(fs::exists(parent / "unrelated"));
  EXPECT_TRUE(fs::exists(parent / (std::string(kPrefix) + "plainfile")));

  const auto warnings = logs.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "PrivateReportDirectory sweep: failed removing " + crowded.parent_path().string() +
                                     ": errno=39 (Directory not empty)");
  EXPECT_EQ(logs.at(spdlog::level::debug).size(), 2u);  // the plain file and the link
}

TEST_F(PrivateReportDirectoryTest, SweepOfNothingOrWithBadNames) {
  zavo::testing::LogCapture logs;
  EXPECT_EQ(PrivateReportDirectory::sweepLeftovers(kPrefix, kFileName, parent / "missing", 3600),
            PrivateReportDirectory::SweepResult{});
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(PrivateReportDirectory::sweepLeftovers("a/b", kFileName, parent, 0), PrivateReportDirectory::SweepResult{});
  EXPECT_EQ(PrivateReportDirectory::sweepLeftovers(kPrefix, "..", parent, 0), PrivateReportDirectory::SweepResult{});
  const auto w = logs.at(spdlog::level::warn);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message, "PrivateReportDirectory sweep: invalid prefix or file name; nothing swept");
}
