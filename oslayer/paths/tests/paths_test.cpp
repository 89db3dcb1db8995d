#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zavo::paths;

TEST(Paths, EveryDirectoryMovesWithTheRoot) {
  ScopedTestRoot r;
  const fs::path base = r.path();
  const std::pair<fs::path, fs::path> cases[] = {
      {programDir(), base / "opt/zavo"},
      {programBinDir(), base / "opt/zavo/bin"},
      {configDir(), base / "etc/zavo"},
      {managedPrefsDir(), base / "etc/zavo/managed"},
      {stateDir(), base / "var/lib/zavo"},
      {groupContainerDir(), base / "var/lib/zavo/group/QX7WD2RM5T.group"},
      {logDir(), base / "var/log/zavo"},
      {runDir(), base / "run/zavo"},
      {notifyDir(), base / "run/zavo/notify"},
      {userDataDir(1000), base / "home/1000/data/zavo"},
      {userRuntimeDir(1000), base / "home/1000/run/zavo"},
      {systemServiceSocket("com.zavonetworks.mac.client.daemon"),
       base / "run/zavo/com.zavonetworks.mac.client.daemon.sock"},
      {userServiceSocket("svc", 42), base / "home/42/run/zavo/svc.sock"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Paths, WithoutRootTheSystemLocationsAreUsed) {
  const char* prev = std::getenv("ZAVO_ROOT");
  std::string saved = prev ? prev : "";
  unsetenv("ZAVO_ROOT");
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(groupContainerDir(), fs::path("/var/lib/zavo/group/QX7WD2RM5T.group"));
  EXPECT_EQ(userRuntimeDir(), fs::path("/run/user/77/zavo"));
  EXPECT_EQ(root(), fs::path("/"));
  if (prev) setenv("ZAVO_ROOT", saved.c_str(), 1);
}

TEST(Paths, ServiceNamesThatLeaveTheDirectoryAreRefused) {
  ScopedTestRoot r;
  for (const char* bad : {"", ".", "..", "../etc/x", "a/b"})
    EXPECT_THROW(systemServiceSocket(bad), std::invalid_argument) << bad;
}

TEST(Paths, ScopedRootIsRemovedAndPreviousRestored) {
  fs::path made;
  {
    ScopedTestRoot outer;
    {
      ScopedTestRoot inner;
      made = inner.path();
      ensureDirectory(stateDir(), fs::perms(0700));
      EXPECT_TRUE(fs::is_directory(made / "var/lib/zavo"));
      EXPECT_EQ(fs::status(stateDir()).permissions() & fs::perms::all, fs::perms(0700));
    }
    EXPECT_EQ(root(), outer.path());
  }
  EXPECT_FALSE(fs::exists(made));
}
