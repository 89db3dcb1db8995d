#include "zavo/paths/test_root.hpp"
#include "zavo/sysconfig/console_user.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zavo::sysconfig;
namespace fs = std::filesystem;

namespace {
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
}  // namespace

TEST(ConsoleUser, ActiveLocalSeatSessionFromLogind) {
  zavo::paths::ScopedTestRoot root;
  const fs::path s = root.path() / "run/systemd/sessions";
  write(s / "3", "UID=0\nUSER=root\nACTIVE=1\nREMOTE=1\nSEAT=seat0\n");          // remote
  write(s / "4", "UID=1001\nUSER=other\nACTIVE=0\nSEAT=seat0\nCLASS=user\n");   // not active
  write(s / "5", "UID=1002\nUSER=greeter\nACTIVE=1\nSEAT=seat0\nCLASS=greeter\n");
  write(s / "6", "UID=0\nUSER=root\nACTIVE=1\nSEAT=seat0\nCLASS=user\n");
  fs::create_directories(root.path() / "run/user/1001");
  const auto u = copyConsoleUser();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uid, 0u);
  EXPECT_EQ(u->name, "root");
}

TEST(ConsoleUser, NewestRuntimeDirectoryWithoutLogind) {
  zavo::paths::ScopedTestRoot root;
  EXPECT_FALSE(copyConsoleUser());
  const fs::path r = root.path() / "run/user";
  fs::create_directories(r / "1000");
  fs::create_directories(r / "0");
  fs::create_directories(r / "not-a-uid");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(r / "1000", now - std::chrono::hours(2));
  fs::last_write_time(r / "0", now - std::chrono::hours(1));
  auto u = copyConsoleUser();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uid, 0u);
  EXPECT_EQ(u->name, "root");
  fs::last_write_time(r / "1000", now);
  u = copyConsoleUser();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uid, 1000u);
}
