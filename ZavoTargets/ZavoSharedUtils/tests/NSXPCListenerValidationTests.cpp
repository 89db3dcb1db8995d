// The product's requirement applied by a listener and by a delegate, against
// a test installation root.
#include "ZavoSharedUtils/NSXPCListenerValidation.hpp"
#include "zavo/xpc/testing/test_support.hpp"

#include <future>

using namespace zavo;
using namespace zavo::xpc;
using namespace xpctest;

namespace {

class ListenerValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the product's requirement wants root-owned programs: run as root";
    log = LogCapture::install();
  }
  InstalledPeer peer;
  std::shared_ptr<LogCapture> log;
};

TEST_F(ListenerValidation, ListenerAndDelegateApplyTheSameRequirement) {
  const fs::path sock = peer.socket("svc");
  auto listener = Listener::atPath(sock, 0666, InstalledPeer::testBuild().withUids({0}));
  NSXPCListenerValidation::configureZavoCodeSigningRequirement(*listener);
  // The role's uid rule stays; the program rule is the product's.
  EXPECT_EQ(listener->peerRequirement().uids, std::vector<uid_t>{0});
  EXPECT_FALSE(listener->peerRequirement().programDir);

  std::promise<bool> validated;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> conns;
  listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
    const bool ok = NSXPCListenerValidation::validate(*c);
    validated.set_value(ok);
    if (!ok) return false;
    auto i = std::make_shared<Interface>();
    i->method("echo", [](const Value& a, Reply r) { r(a); });
    c->setExportedInterface(i);
    c->resume();
    std::lock_guard lk(mu);
    conns.push_back(c);
    return true;
  });
  listener->resume();

  // An installed program passes both; the delegate's check logs nothing.
  Child ok({peer.program(), "call", sock, InstalledPeer::testBuild().programDir->string(), "0", "echo", "hi"});
  EXPECT_EQ(ok.readLine(), "ok \"hi\"");
  auto f = validated.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(log->all(), "");

  // A program outside the installation never reaches the delegate.
  Child other({builtProgram("xpc_test_peer"), "connect-read", sock});
  EXPECT_EQ(other.readLine(), "closed");
  EXPECT_EQ(log->count("peer not allowed"), 1u) << log->all();
  listener->invalidate();
  std::lock_guard lk(mu);
  for (auto& c : conns) c->invalidate();
}

TEST_F(ListenerValidation, ValidateRefusesInvalidatesAndLogsOnce) {
  const fs::path sock = peer.socket("svc");
  // This listener lets the built test programs in; the delegate applies the product's rule.
  auto listener = Listener::atPath(sock, 0666, InstalledPeer::testBuild());
  std::promise<std::pair<bool, bool>> result;  // validate(), connection still valid
  listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
    const bool ok = NSXPCListenerValidation::validate(*c);
    result.set_value({ok, c->isValid()});
    return ok;
  });
  listener->resume();
  auto conn = Connection::toSocket(sock, InstalledPeer::testBuild());
  conn->resume();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto [ok, valid] = f.get();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(valid);
  EXPECT_EQ(log->count("peer not allowed: not an installed program"), 1u) << log->all();
  EXPECT_EQ(log->count("[NSXPCListener+Validation] validate(_:)"), 1u) << log->all();
  conn->invalidate();
  listener->invalidate();
}

}  // namespace
