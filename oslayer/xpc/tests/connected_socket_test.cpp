// A connection over an already connected socket (a socketpair shared with a
// child): the creator check and the calls both ways.
#include "zavo/xpc/testing/test_support.hpp"
#include "zavo/xpc/connection.hpp"

#include <future>
#include <sys/socket.h>

using namespace zavo::xpc;
using namespace xpctest;

TEST(ConnectedSocket, TheCreatorOfThePairIsCheckedAndARefusalIsLoggedOnce) {
  auto log = LogCapture::install();
  InstalledPeer inst;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  Error err;
  // This test program is not an installed one: the installed requirement refuses it.
  auto refused = Connection::overConnectedSocket(std::move(b), inst.installed(), "host link", &err);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(err.code, ErrorCode::PeerNotAllowed);
  EXPECT_EQ(log->count("host link: peer not allowed"), 1u) << log->all();
  // The other end sees the link closed.
  char c;
  EXPECT_EQ(::recv(a.get(), &c, 1, 0), 0);
}

TEST(ConnectedSocket, CallsFlowBothWaysAndLosingTheLinkInvalidates) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto host = Connection::overConnectedSocket(UniqueFd(sv[0]), std::nullopt, "host");
  auto child = Connection::overConnectedSocket(UniqueFd(sv[1]), InstalledPeer::testBuild(), "child");
  ASSERT_TRUE(host);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->peer());
  EXPECT_EQ(child->peer()->pid, ::getpid());
  auto hostIf = std::make_shared<Interface>();
  hostIf->method("ping", [](const Value& args, Reply r) { r(Value("pong:" + args.getString("x"))); });
  host->setExportedInterface(hostIf);
  auto childIf = std::make_shared<Interface>();
  childIf->method("start", [](const Value&, Reply r) { r(Value(true)); });
  child->setExportedInterface(childIf);
  std::promise<void> gone;
  child->setInvalidationHandler([&] { gone.set_value(); });
  host->resume();
  child->resume();
  auto r1 = child->callSync("ping", Value(Dictionary{{"x", "1"}}), 10s);
  ASSERT_TRUE(r1.ok()) << r1.error().describe();
  EXPECT_EQ(*r1.value().asString(), "pong:1");
  auto r2 = host->callSync("start", Value(), 10s);
  ASSERT_TRUE(r2.ok());
  host->invalidate();
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(child->isValid());
}
