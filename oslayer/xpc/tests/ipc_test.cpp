// Connections, listeners and the peer requirement between real processes.
#include "zavo/xpc/testing/test_support.hpp"
#include "zavo/xpc/connection.hpp"
#include "zavo/xpc/listener.hpp"

#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>

using namespace zavo::xpc;
using namespace xpctest;

namespace {

template <class T>
struct Promise {
  std::shared_ptr<std::promise<T>> p = std::make_shared<std::promise<T>>();
  std::future<T> f = p->get_future();
  std::function<void(T)> setter() {
    auto pp = p;
    return [pp](T v) { pp->set_value(std::move(v)); };
  }
  std::optional<T> get(std::chrono::milliseconds timeout = 10s) {
    if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
};

// Counts callbacks; the callbacks share its state, so they may outlive it.
class Event {
 public:
  std::function<void()> fire() {
    auto s = s_;
    return [s] {
      std::lock_guard lk(s->mu);
      ++s->count;
      s->cv.notify_all();
    };
  }
  bool waitFor(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->count >= n; });
  }
  int count() {
    std::lock_guard lk(s_->mu);
    return s_->count;
  }

 private:
  struct S {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<S> s_ = std::make_shared<S>();
};

int rawConnect(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// True when the other end closed `fd` within the time-out.
bool closedByPeer(int fd, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

class XpcIpc : public ::testing::Test {
 protected:
  void SetUp() override { log = LogCapture::install(); }

  // An in-process listener exporting "echo".
  std::shared_ptr<Listener> echoListener(const fs::path& path, PeerRequirement req) {
    auto l = Listener::atPath(path, 0666, std::move(req));
    l->setDelegate([this](const std::shared_ptr<Connection>& c) {
      auto i = std::make_shared<Interface>();
      i->method("echo", [](const Value& a, Reply r) { r(a); });
      c->setExportedInterface(i);
      c->setInvalidationHandler(serverClosed.fire());
      c->resume();
      std::lock_guard lk(mu);
      accepted.push_back(c);
      return true;
    });
    l->resume();
    return l;
  }
  std::unique_ptr<Child> startServer(const fs::path& socket) {
    auto c = std::make_unique<Child>(std::vector<std::string>{peer.program(), "serve", socket, InstalledPeer::testBuild().programDir->string(), InstalledPeer::owner()});
    EXPECT_EQ(c->readLine(), "ready");
    return c;
  }
  std::shared_ptr<Connection> clientTo(const fs::path& socket) {
    auto c = Connection::toSocket(socket, peer.installed());
    c->setInterruptionHandler(interrupted.fire());
    c->setInvalidationHandler(invalidated.fire());
    return c;
  }
  void TearDownConnections() {
    std::lock_guard lk(mu);
    for (auto& c : accepted) c->invalidate();
  }

  InstalledPeer peer;
  std::shared_ptr<LogCapture> log;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> accepted;
  Event serverClosed, interrupted, invalidated;
};

TEST_F(XpcIpc, ListenerAdmitsOnlyInstalledProgramsOfTheRightUid) {
  const fs::path sock = peer.socket("svc");
  auto listener = echoListener(sock, peer.installed());
  const std::string dir = InstalledPeer::testBuild().programDir->string();
  const std::string owner = InstalledPeer::owner();

  {  // The installed program is served.
    Child c({peer.program(), "call", sock, dir, owner, "echo", "hi"});
    EXPECT_EQ(c.readLine(), "ok \"hi\"");
    EXPECT_EQ(c.exitCode(), 0);
  }
  {  // The very same program, run from outside the installation, is not.
    Child c({builtProgram("xpc_test_peer"), "connect-read", sock});
    EXPECT_EQ(c.readLine(), "closed");
    EXPECT_EQ(c.exitCode(), 0);
    EXPECT_EQ(log->count("peer not allowed: not an installed program"), 1u) << log->all();
  }
  {  // Through the client library it fails the call (and its one reconnection).
    Child c({builtProgram("xpc_test_peer"), "call", sock, dir, owner, "echo", "hi"});
    auto line = c.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;
    EXPECT_EQ(c.exitCode(), 3);
  }
  const std::size_t before = log->count("peer not allowed");
  if (fs::exists("/usr/bin/python3")) {  // A foreign program speaking to the socket.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "  s.sendall(b'\\x00\\x00\\x00\\x03\\x03\\x00\\x00')\n"
        "  r=s.recv(16)\n"
        "except OSError:\n"
        "  r=b''\n"
        "print('closed' if r==b'' else 'answered', flush=True)\n";
    Child c({"/usr/bin/python3", "-c", script, sock});
    EXPECT_EQ(c.readLine(), "closed");
    EXPECT_EQ(c.exitCode(), 0);
    EXPECT_EQ(log->count("peer not allowed"), before + 1) << log->all();
  }
  std::string skipped;
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    skipped = "needs root and /usr/bin/setpriv to run the peer as another user";
  } else {  // The right program as the wrong user.
    listener->setPeerRequirement(peer.installed().withUids({0}));
    Child c({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", peer.program(), "connect-read",
             sock});
    EXPECT_EQ(c.readLine(), "closed");
    EXPECT_EQ(log->count("peer not allowed: uid 65534 is not allowed"), 1u) << log->all();
    EXPECT_EQ(log->count("peer not allowed"), before + 2) << log->all();

    // Where the role allows that uid, the unprivileged client, which cannot
    // look into this root process, admits it as root and gets its answer. Its
    // allowlist is the installation, which it can enter wherever the build lies.
    listener->setPeerRequirement(peer.installed().withUids({0, 65534}));
    Child ok({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", peer.program(), "call", sock,
              peer.installed().programDir->string(), owner, "echo", "hi"});
    EXPECT_EQ(ok.readLine(), "ok \"hi\"");
    EXPECT_EQ(ok.exitCode(), 0);
  }
  listener->invalidate();
  EXPECT_FALSE(fs::exists(sock));
  TearDownConnections();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(XpcIpc, PeerThatExitedBeforeTheCheckIsRefused) {
  const fs::path sock = peer.socket("svc");
  std::atomic<int> delegated{0};
  auto listener = Listener::atPath(sock, 0666, peer.installed());
  listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
    ++delegated;
    c->invalidate();
    return false;
  });
  {
    // The connection waits in the backlog while its maker exits.
    Child c({peer.program(), "connect-exit", sock});
    EXPECT_EQ(c.exitCode(), 0);
  }
  listener->resume();
  EXPECT_TRUE(log->waitFor("peer credentials unavailable"));
  EXPECT_EQ(log->count("peer credentials unavailable"), 1u) << log->all();
  listener->invalidate();
  EXPECT_EQ(delegated.load(), 0);
}

TEST_F(XpcIpc, ClientRefusesAServiceThatIsNotAnInstalledProgram) {
  const fs::path sock = peer.socket("svc");
  // This test program serves, but it is not installed.
  auto listener = echoListener(sock, InstalledPeer::testBuild());
  auto conn = clientTo(sock);
  conn->resume();
  EXPECT_TRUE(invalidated.waitFor(1));
  Result r = conn->callSync("echo", "x", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ConnectionInvalid);
  EXPECT_EQ(log->count("peer not allowed"), 1u) << log->all();
  listener->invalidate();
  TearDownConnections();
}

TEST_F(XpcIpc, CallsRepliesErrorsAndExportedObjectsBothWays) {
  const fs::path sock = peer.socket("svc");
  auto server = startServer(sock);
  auto conn = clientTo(sock);
  auto mine = std::make_shared<Interface>();
  mine->method("ping", [](const Value& a, Reply r) { r(Value(Dictionary{{"pong", a}})); });
  conn->setExportedInterface(mine);
  conn->resume();

  Result echo = conn->callSync("echo", Value(Dictionary{{"n", 7}, {"list", Array{"a", Bytes{1, 2}}}}), 5s);
  ASSERT_TRUE(echo) << echo.error().describe();
  EXPECT_EQ(echo.value(), Value(Dictionary{{"n", 7}, {"list", Array{"a", Bytes{1, 2}}}}));
  ASSERT_TRUE(conn->peer());
  EXPECT_EQ(conn->peer()->program, fs::canonical(peer.program()));
  EXPECT_EQ(conn->peer()->pid, server->pid());

  Result failed = conn->callSync("fail", {}, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::remote("test", 7, "failed on purpose"));

  Result missing = conn->callSync("no-such-method", {}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchMethod);

  Result dropped = conn->callSync("drop", {}, 5s);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, ErrorCode::NoReply);

  // The service calls the object this side exports, then answers.
  Result cb = conn->callSync("callback", "hello", 5s);
  ASSERT_TRUE(cb) << cb.error().describe();
  EXPECT_EQ(cb.value(), Value(Dictionary{{"client said", Dictionary{{"pong", "hello"}}}}));

  // Raw dictionary messages.
  Promise<Value> ack;
  conn->setMessageHandler([set = ack.setter()](FrameType t, Value v) {
    if (t == FrameType::Acknowledgement) set(std::move(v));
  });
  EXPECT_TRUE(conn->sendMessage(FrameType::Handshake, Value(Dictionary{{"hello", 1}})));
  EXPECT_EQ(ack.get(), Value(Dictionary{{"hello", 1}}));
  EXPECT_FALSE(conn->sendMessage(FrameType::Call, Value()));

  // Calls from several threads at once each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Result r = conn->callSync("echo", t * 100 + i, 5s);
        if (r && r.value() == Value(t * 100 + i)) ++right;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 160);

  conn->invalidate();
  EXPECT_TRUE(invalidated.waitFor(1));
  EXPECT_EQ(interrupted.count(), 0);
}

TEST_F(XpcIpc, DescriptorsPassBothWays) {
  const fs::path sock = peer.socket("svc");
  auto server = startServer(sock);
  auto conn = clientTo(sock);
  conn->resume();

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "large log", 9), 9);
  ::close(p[1]);
  Value args(Dictionary{{"fd", Value::adoptFd(UniqueFd(p[0]))}});
  Result r = conn->callSync("readfd", args, 5s);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r.value(), Value("large log"));

  Result made = conn->callSync("makefd", "capture bytes", 5s);
  ASSERT_TRUE(made) << made.error().describe();
  UniqueFd fd = made.value().find("fd")->takeDupFd();
  ASSERT_TRUE(fd);
  char buf[64] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "capture bytes");
  conn->invalidate();
}

TEST_F(XpcIpc, TimedOutCallFailsAndTheConnectionStaysUsable) {
  const fs::path sock = peer.socket("svc");
  auto server = startServer(sock);
  auto conn = clientTo(sock);
  conn->resume();
  Promise<Result> never;
  conn->call("never", {}, never.setter(), 150ms);
  auto r = never.get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code, ErrorCode::ReplyTimedOut);
  EXPECT_NE(r->error().message.find("150 ms"), std::string::npos);
  EXPECT_TRUE(conn->callSync("echo", 1, 5s));
  EXPECT_TRUE(conn->isValid());
  conn->invalidate();
}

TEST_F(XpcIpc, ServiceGoingAwayInterruptsAndTheNextCallReconnects) {
  const fs::path sock = peer.socket("svc");
  auto server = startServer(sock);
  auto conn = clientTo(sock);
  conn->resume();
  Result first = conn->callSync("pid", {}, 5s);
  ASSERT_TRUE(first);

  Promise<Result> pending;
  conn->call("never", {}, pending.setter());
  Result exited = conn->callSync("exit", {}, 5s);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().code, ErrorCode::ConnectionInterrupted);
  auto p = pending.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->error().code, ErrorCode::ConnectionInterrupted);
  EXPECT_TRUE(interrupted.waitFor(1));
  EXPECT_TRUE(server->exitCode());

  // With nobody serving, calls fail but the connection is not given up.
  server.reset();
  Result down = conn->callSync("pid", {}, 5s);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, ErrorCode::ConnectionInterrupted);

  auto again = startServer(sock);
  Result second = conn->callSync("pid", {}, 5s);
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_EQ(second.value(), Value(static_cast<long long>(again->pid())));

  conn->invalidate();
  EXPECT_TRUE(invalidated.waitFor(1));
  Result after = conn->callSync("pid", {}, 5s);
  EXPECT_EQ(after.error().code, ErrorCode::ConnectionInvalid);
  EXPECT_EQ(invalidated.count(), 1);
}

TEST_F(XpcIpc, MalformedStreamsAreDroppedAndTheServiceCarriesOn) {
  const fs::path sock = peer.socket("svc");
  auto listener = echoListener(sock, InstalledPeer::testBuild());

  const std::vector<std::vector<std::uint8_t>> inputs = {
      {0x7f, 0xff, 0xff, 0xff, 3, 0},             // length far over the limit
      {0x01, 0x00, 0x00, 0x01, 3, 0},             // just over 16 MiB
      {0, 0, 0, 3, 77, 0, 0},                     // unknown frame type
      {0, 0, 0, 6, 16, 0, 8, 0xff, 0xff, 0xff},  // dictionary claiming 4 G entries
      {0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x56, 0x78},
  };
  int closed = 0;
  for (const auto& in : inputs) {
    UniqueFd fd(rawConnect(sock));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::send(fd.get(), in.data(), in.size(), MSG_NOSIGNAL), static_cast<ssize_t>(in.size()));
    if (closedByPeer(fd.get())) ++closed;
  }
  EXPECT_EQ(closed, static_cast<int>(inputs.size()));
  EXPECT_TRUE(serverClosed.waitFor(static_cast<int>(inputs.size())));
  EXPECT_GE(log->count("over the limit"), 2u) << log->all();

  {  // A truncated frame followed by a hang-up costs the service nothing.
    UniqueFd fd(rawConnect(sock));
    const std::uint8_t half[] = {0, 0, 0, 40, 3, 0, 5};
    ASSERT_EQ(::send(fd.get(), half, sizeof half, MSG_NOSIGNAL), 7);
  }
  EXPECT_TRUE(serverClosed.waitFor(static_cast<int>(inputs.size()) + 1));

  auto conn = Connection::toSocket(sock, InstalledPeer::testBuild());
  conn->resume();
  Result r = conn->callSync("echo", "still here", 5s);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r.value(), Value("still here"));
  // Over-limit values are refused by the sender, and the connection stays.
  Result big = conn->callSync("echo", Value(Bytes(kMaxFrameSize, 1)), 5s);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ErrorCode::MalformedMessage);
  EXPECT_TRUE(conn->callSync("echo", 2, 5s));
  conn->invalidate();
  listener->invalidate();
  TearDownConnections();
}

TEST_F(XpcIpc, ServicesBindOnceAndCallsBeforeResumeWait) {
  const fs::path sock = peer.socket("svc");
  auto listener = echoListener(sock, InstalledPeer::testBuild());
  EXPECT_THROW(Listener::atPath(sock, 0666, InstalledPeer::testBuild()), std::system_error);

  auto conn = Connection::toSocket(sock, InstalledPeer::testBuild());
  Promise<Result> early;
  conn->call("echo", "early", early.setter());
  EXPECT_EQ(early.f.wait_for(50ms), std::future_status::timeout);
  conn->resume();
  auto r = early.get();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(r->value(), Value("early"));

  // The service side sees the client leave.
  conn->invalidate();
  EXPECT_TRUE(serverClosed.waitFor(1));
  listener->invalidate();

  // A socket left behind by a dead instance is replaced.
  UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stale.reset();
  EXPECT_NO_THROW(Listener::atPath(sock, 0666, InstalledPeer::testBuild())->invalidate());
  TearDownConnections();
}

}  // namespace

namespace {

TEST_F(XpcIpc, NamedServicesLiveWhereThePathsSayWithTheirRolesDefaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "the default requirement wants root-owned programs: run as root";
  const std::string name = "com.zavonetworks.test.named";
  {
    auto sys = Listener::forService(name, ServiceScope::System);
    EXPECT_EQ(sys->socketPath(), zavo::paths::systemServiceSocket(name));
    EXPECT_EQ(fs::status(sys->socketPath()).permissions(), fs::perms(0666));
    EXPECT_TRUE(sys->peerRequirement().uids.empty());
    EXPECT_FALSE(sys->peerRequirement().programDir);
    auto user = Listener::forService(name, ServiceScope::User, 1000);
    EXPECT_EQ(user->socketPath(), zavo::paths::userServiceSocket(name, 1000));
    EXPECT_EQ(fs::status(user->socketPath()).permissions(), fs::perms(0600));
    EXPECT_EQ(user->peerRequirement().uids, (std::vector<uid_t>{1000, 0}));
    sys->invalidate();
    user->invalidate();
  }
  // A client of a root service accepts an installed program running as root.
  auto server = std::make_unique<Child>(std::vector<std::string>{peer.program(), "serve",
                                                                 zavo::paths::systemServiceSocket(name),
                                                                 InstalledPeer::testBuild().programDir->string(), "0"});
  ASSERT_EQ(server->readLine(), "ready");
  auto conn = Connection::toService(name, ServiceScope::System);
  conn->resume();
  Result r = conn->callSync("echo", "named", 5s);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r.value(), Value("named"));
  conn->invalidate();
}

}  // namespace
