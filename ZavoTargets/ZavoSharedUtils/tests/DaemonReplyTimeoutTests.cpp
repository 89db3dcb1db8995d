// The reply time-out around calls to a real service process.
#include "ZavoSharedUtils/DaemonReplyTimeout.hpp"
#include "zavo/xpc/testing/test_support.hpp"

#include <future>

using namespace zavo;
using namespace zavo::xpc;
using namespace xpctest;

namespace {

class DaemonReplyTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    log = LogCapture::install();
    sock = peer.socket("daemon");
    server = std::make_unique<Child>(std::vector<std::string>{
        peer.program(), "serve", sock, InstalledPeer::testBuild().programDir->string(), InstalledPeer::owner()});
    ASSERT_EQ(server->readLine(), "ready");
    conn = Connection::toSocket(sock, peer.installed());
    auto s = invalidations;
    conn->setInvalidationHandler([s] { ++*s; });
    conn->resume();
  }
  void TearDown() override {
    if (conn) conn->invalidate();
  }

  Value callWithin(double seconds, const std::string& method, Value args = {}) {
    return withDaemonXPCReplyTimeout<Value>(seconds, *conn, [&](ReplyCompletion<Value> done) {
      conn->call(method, args, [done](Result r) { done(r); });
    });
  }

  InstalledPeer peer;
  std::shared_ptr<LogCapture> log;
  fs::path sock;
  std::unique_ptr<Child> server;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<std::atomic<int>> invalidations = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DaemonReplyTimeout, ReplyInTimeKeepsTheConnection) {
  EXPECT_EQ(callWithin(5, "echo", "one"), Value("one"));
  EXPECT_EQ(callWithin(5, "echo", "two"), Value("two"));
  EXPECT_TRUE(conn->isValid());
}

TEST_F(DaemonReplyTimeout, RequestErrorIsPassedOnAndTheConnectionStays) {
  try {
    callWithin(5, "fail");
    FAIL() << "no error";
  } catch (const XpcError& e) {
    EXPECT_EQ(e.error(), Error::remote("test", 7, "failed on purpose"));
  }
  EXPECT_TRUE(conn->isValid());
  EXPECT_EQ(callWithin(5, "echo", 1), Value(1));

  // A request that fails at once with a connection error.
  conn->invalidate();
  try {
    callWithin(5, "echo", 1);
    FAIL() << "no error";
  } catch (const XpcError& e) {
    EXPECT_EQ(e.error().code, ErrorCode::ConnectionInvalid);
  }
}

TEST_F(DaemonReplyTimeout, SilentServiceTimesOutAndTheConnectionIsClosed) {
  auto pending = std::make_shared<std::promise<Result>>();
  try {
    withDaemonXPCReplyTimeout<Value>(0.2, *conn, [&](ReplyCompletion<Value> done) {
      conn->call("never", {}, [done, pending](Result r) {
        pending->set_value(r);
        done(r);
      });
    });
    FAIL() << "no time-out";
  } catch (const DaemonReplyTimeoutError& e) {
    EXPECT_EQ(e.seconds, 0.2);
    EXPECT_EQ(e, DaemonReplyTimeoutError(0.2));
    EXPECT_NE(std::string(e.what()).find("0.2"), std::string::npos);
  }
  EXPECT_FALSE(conn->isValid());
  // The request's own reply handling ended with the invalidation.
  auto f = pending->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().error().code, ErrorCode::ConnectionInvalid);
}

TEST_F(DaemonReplyTimeout, ZeroOrNegativeTimeOutEndsAtOnce) {
  for (double s : {0.0, -1.0}) {
    auto c = Connection::toSocket(sock, peer.installed());
    c->resume();
    EXPECT_THROW(withDaemonXPCReplyTimeout<Value>(
                     s, *c, [&](ReplyCompletion<Value> done) { c->call("never", {}, [done](Result r) { done(r); }); }),
                 DaemonReplyTimeoutError)
        << s;
    EXPECT_FALSE(c->isValid());
  }
  EXPECT_TRUE(conn->isValid());
}

}  // namespace
