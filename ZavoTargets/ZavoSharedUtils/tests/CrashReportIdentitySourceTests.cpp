#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>

#include <zavo/defaults/defaults.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/xpc/testing/test_support.hpp>

#include "ZavoSharedUtils/CrashReportIdentitySource.hpp"

using namespace zavo;
using namespace std::chrono_literals;
using Identity = CrashReportIdentitySource::Identity;
namespace fs = std::filesystem;

TEST(CrashReportIdentitySource, GeneralFormDropsRepeatsAndWaitsForTheFirstEvent) {
  combine::PassthroughSubject<int> trigger;
  Identity next{"acc", ""};
  std::vector<Identity> got;
  auto sub = CrashReportIdentitySource::observeIdentityChanges<int>(
      trigger, false, [&] { return next; }, [&](const Identity& i) { got.push_back(i); });
  EXPECT_TRUE(got.empty());
  trigger.send(1);
  trigger.send(2);  // same identity: dropped
  next.userId = "site";
  trigger.send(3);
  EXPECT_EQ(got, (std::vector<Identity>{{"acc", ""}, {"acc", "site"}}));

  std::vector<Identity> initial;
  auto sub2 = CrashReportIdentitySource::observeIdentityChanges<int>(
      trigger, true, [&] { return next; }, [&](const Identity& i) { initial.push_back(i); });
  EXPECT_EQ(initial, (std::vector<Identity>{{"acc", "site"}}));
}

TEST(CrashReportIdentitySource, ApplyWritesOnlyKnownFields) {
  struct Case {
    Identity identity;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> users;
  };
  const std::vector<Case> cases{
      {{"", ""}, {}, {}},
      {{"acc", ""}, {{"account_id", "acc"}}, {}},
      {{"", "site"}, {{"user_id", "site"}}, {"site"}},
      {{"acc", "site"}, {{"account_id", "acc"}, {"user_id", "site"}}, {"site"}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> users;
    CrashReportIdentitySource::applyIfPresent(
        c.identity, [&](const std::string& v, const std::string& k) { values.emplace_back(k, v); },
        [&](const std::string& u) { users.push_back(u); });
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(users, c.users);
  }
}

TEST(CrashReportIdentitySource, FollowsTheSharedSettings) {
  paths::ScopedTestRoot root;
  defaults::Suite suite("QX7WD2RM5T.group");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Identity> got;
  auto sub = CrashReportIdentitySource::observeIdentityChanges([&](const Identity& i) {
    std::lock_guard lk(mu);
    got.push_back(i);
    cv.notify_all();
  });
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  };
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(got[0], (Identity{"", ""}));
  suite.set("accountId", plist::Value("acc-1"));
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(got[1], (Identity{"acc-1", ""}));
  suite.set("accountId", plist::Value("acc-1"));  // the same value again: nothing new
  suite.set("siteId", plist::Value("site-7"));
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(got[2], (Identity{"acc-1", "site-7"}));
  suite.remove("siteId");
  ASSERT_TRUE(waitFor(4));
  EXPECT_EQ(got[3], (Identity{"acc-1", ""}));
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 4u);
}

TEST(CrashReportIdentitySource, ACrashReportCarriesTheIdentityKeys) {
  paths::ScopedTestRoot root;
  const fs::path reports = root.path() / "var" / "log" / "zavo" / "crash";
  defaults::Suite suite("QX7WD2RM5T.group");
  suite.set("accountId", plist::Value("acc-42"));
  suite.set("siteId", plist::Value("site-1"));
  xpctest::Child program({(fs::path(ZAVO_BINARY_DIR) / "bin" / "CrashIdentityTestProgram").string(), reports.string()});
  EXPECT_EQ(program.readLine(), "identity acc-42 site-1");
  // A change while it runs reaches the next report.
  suite.set("siteId", plist::Value("site-2"));
  EXPECT_EQ(program.readLine(), "identity acc-42 site-2");
  const int in = ::open(("/proc/" + std::to_string(program.pid()) + "/fd/0").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "crash\n", 6), 6);
  ::close(in);
  auto status = program.wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(reports)) found.push_back(e.path());
  ASSERT_EQ(found.size(), 1u);
  std::ifstream f(found[0]);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("signal: 11 (SIGSEGV)"), std::string::npos) << text;
  EXPECT_NE(text.find("custom key account_id: acc-42\n"), std::string::npos) << text;
  EXPECT_NE(text.find("custom key user_id: site-2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("user: site-2\n"), std::string::npos) << text;
}
