// Managers in separate processes: installed copies of the test program under
// a test installation root, checked by the product's own peer rules.
#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/xpc/testing/test_support.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xpctest::Child;

namespace {

const char* kProgram = "platform_ipc_test_peer";

// Reads lines until one starts with `prefix`; every line read is kept.
class Lines {
 public:
  explicit Lines(Child& c) : child_(c) {}
  std::optional<std::string> until(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = child_.readLine(left);
      if (!l) return std::nullopt;
      seen_.push_back(*l);
      if (l->rfind(prefix, 0) == 0) return l;
    }
  }
  std::size_t countPrefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : seen_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : seen_) s += l + "\n";
    return s;
  }

 private:
  Child& child_;
  std::vector<std::string> seen_;
};

class IpcProcessTest : public ::testing::Test {
 protected:
  IpcProcessTest() {
    fs::permissions(root_.path(), fs::perms(0755), fs::perm_options::replace);
    zavo::paths::ensureDirectory(zavo::paths::programBinDir(), fs::perms(0755));
    for (fs::path p = zavo::paths::programBinDir(); p != root_.path(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
    installed_ = (zavo::paths::programBinDir() / kProgram).string();
    fs::copy_file(xpctest::builtProgram(kProgram), installed_);
    fs::permissions(installed_, fs::perms(0755), fs::perm_options::replace);
  }
  std::vector<std::string> run(std::vector<std::string> args, bool asInstalled = true) {
    args.insert(args.begin(), asInstalled ? installed_ : xpctest::builtProgram(kProgram).string());
    return args;
  }
  static std::vector<std::string> asNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  }

  zavo::paths::ScopedTestRoot root_;
  std::string installed_;
};

TEST_F(IpcProcessTest, TwoInstalledProgramsExchangeAHundredThousandMessagesEachWayInOrder) {
  Child server(run({"serve", "CoreDaemon", "100000"}));
  Lines s(server);
  ASSERT_TRUE(s.until("@ready"));
  Child client(run({"client", "CoreDaemon", "100000"}));
  Lines c(client);
  ASSERT_EQ(c.until("@connected"), "@connected 1");
  EXPECT_EQ(s.until("@new"), "@new 1");
  EXPECT_EQ(s.until("@received", 120s), "@received 1 100000") << s.all();
  EXPECT_EQ(c.until("@received", 120s), "@received 1 100000") << c.all();
  EXPECT_EQ(s.countPrefix("@order"), 0u) << s.all();
  EXPECT_EQ(c.countPrefix("@order"), 0u) << c.all();

  ::kill(client.pid(), SIGKILL);
  EXPECT_EQ(s.until("@closed"), "@closed 1") << s.all();
}

TEST_F(IpcProcessTest, WhenTheServiceDiesItsClientGetsTheClosedEvent) {
  Child server(run({"serve", "dem-app", "1"}));
  Lines s(server);
  ASSERT_TRUE(s.until("@ready"));
  Child client(run({"client", "dem-app", "1"}));
  Lines c(client);
  ASSERT_EQ(c.until("@connected"), "@connected 1");
  ASSERT_EQ(c.until("@received"), "@received 1 1");
  ::kill(server.pid(), SIGKILL);
  EXPECT_EQ(c.until("@closed"), "@closed 1") << c.all();
}

TEST_F(IpcProcessTest, ClientsThatAreNotInstalledOrNotRootAreRefusedBeforeAnyFrame) {
  Child server(run({"serve", "CoreDaemon", "1"}));
  Lines s(server);
  ASSERT_TRUE(s.until("@ready"));

  {  // the same program, run from outside the installation
    Child copy(run({"client", "CoreDaemon", "1"}, false));
    Lines c(copy);
    EXPECT_EQ(c.until("@failed"), "@failed Failed to connect to CoreDaemon") << c.all();
    auto refusal = s.until("@xpc");
    ASSERT_TRUE(refusal) << s.all();
    EXPECT_NE(refusal->find("peer not allowed"), std::string::npos) << *refusal;
  }
  {  // the installed program, not running as root
    Child nobody(asNobody(run({"client", "CoreDaemon", "1"})));
    Lines c(nobody);
    EXPECT_EQ(c.until("@failed"), "@failed Failed to connect to CoreDaemon") << c.all();
    auto refusal = s.until("@xpc");
    ASSERT_TRUE(refusal) << s.all();
    EXPECT_NE(refusal->find("uid 65534"), std::string::npos) << *refusal;
  }
  {  // an allowed client is the first to get an id: the refused ones got none
    Child client(run({"client", "CoreDaemon", "1"}));
    Lines c(client);
    ASSERT_EQ(c.until("@connected"), "@connected 1");
    EXPECT_EQ(s.until("@new"), "@new 1") << s.all();
  }
}

TEST_F(IpcProcessTest, TheExperienceServiceAdmitsTheUsersInstalledClient) {
  Child server(run({"serve", "dem-app", "1"}));
  Lines s(server);
  ASSERT_TRUE(s.until("@ready"));
  Child nobody(asNobody(run({"client", "dem-app", "1"})));
  Lines c(nobody);
  ASSERT_EQ(c.until("@connected"), "@connected 1") << c.all();
  EXPECT_EQ(c.until("@received"), "@received 1 1") << c.all();
}

TEST_F(IpcProcessTest, AClientRefusesAServiceThatIsNotAnInstalledProgram) {
  Child server(run({"serve", "CoreDaemon", "1"}, false));
  Lines s(server);
  ASSERT_TRUE(s.until("@ready"));
  Child client(run({"client", "CoreDaemon", "1"}));
  Lines c(client);
  auto refusal = c.until("@xpc");
  ASSERT_TRUE(refusal) << c.all();
  EXPECT_NE(refusal->find("peer not allowed"), std::string::npos) << *refusal;
  EXPECT_EQ(c.until("@failed"), "@failed Failed to connect to CoreDaemon") << c.all();
  EXPECT_EQ(s.countPrefix("@new"), 0u);
}

}  // namespace
