// Two or three managers in one process, on sockets under a test root; the
// peer check admits this test build.
#include "ipc_test_support.hpp"
#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/platform/ipc_frame.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace ipctest;
using zavo::rt::LogLevel;
using apple::MacIpcMgr;
namespace xpc = zavo::xpc;
namespace paths = zavo::paths;

namespace {

fs::path socketOf(const std::string& name) { return paths::systemServiceSocket("com.zavonetworks.mac." + name); }

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

std::string threadName(const fs::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// This process's threads, less the link layer's one process-wide reaper: it
// starts the first time a connection ends on its own queue, which may fall
// inside the cycles being measured.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    if (threadName(e.path()) != "xpc-reaper") ++n;
  return n;
}

// The names of this process's threads, for a failure message.
std::string threadNames() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    out += threadName(e.path()) + " ";
  }
  return out;
}

class IpcManagerTest : public ::testing::Test {
 protected:
  // spdlog's registry is a function-local static inside the uninstrumented
  // shared library; made here first, on the test's thread, so ThreadSanitizer
  // does not take its lazy creation by the link layer's reader for a race.
  static void SetUpTestSuite() { spdlog::default_logger(); }

  struct Node {
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::shared_ptr<MacIpcMgr> ipc;
    std::unique_ptr<Recorder> events;
  };

  Node make(const std::string& name, IpcEndpointMode mode = IpcEndpointMode::ClientAndServer) {
    Node n;
    n.ipc = std::make_shared<MacIpcMgr>(loop.io, name, n.log, std::make_shared<TestBuildVerifier>(), mode);
    n.events = std::make_unique<Recorder>(*n.ipc);
    return n;
  }

  // Everything the manager's queue had to do is done and every event it
  // posted has been delivered.
  void drain(Node& n) {
    static int marker = 1000;
    const int id = -(++marker);
    n.ipc->close_connection(id);
    ASSERT_TRUE(n.log->waitFor("close_connection: connection " + std::to_string(id) + " not found (already closed?)"));
    loop.flush();
  }

  paths::ScopedTestRoot root;
  Loop loop;
};

using Events = std::vector<std::string>;

TEST_F(IpcManagerTest, APeerThatOnlyShakesHandsGetsNoIdAndNoEventEvenWhenItLeaves) {
  Node a = make("alpha");
  auto raw = xpc::Connection::toSocket(socketOf("alpha"), TestBuildVerifier::requirement());
  std::mutex mu;
  std::condition_variable cv;
  int acks = 0;
  raw->setMessageHandler([&](xpc::FrameType type, xpc::Value payload) {
    auto f = ipcframe::read(type, payload);
    std::lock_guard lk(mu);
    if (f && f->kind == ipcframe::Kind::HandshakeAck) ++acks;
    cv.notify_all();
  });
  raw->resume();
  ASSERT_TRUE(raw->sendMessage(xpc::FrameType::Handshake, ipcframe::handshake()));
  ASSERT_TRUE(raw->sendMessage(xpc::FrameType::Handshake, ipcframe::handshake()));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return acks == 2; }));  // every handshake is answered
  }
  raw->invalidate();
  ASSERT_TRUE(eventually([&] { return a.ipc->acceptedPeerCount() == 0; }));
  drain(a);
  EXPECT_TRUE(a.events->events().empty());

  // The next peer to send a message is the first to get an id.
  Node b = make("beta", IpcEndpointMode::ClientOnly);
  const int id = b.ipc->connect("alpha");
  b.ipc->data_send(id, bytes("x"));
  ASSERT_TRUE(a.events->waitCount(2));
  EXPECT_EQ(a.events->events(), (Events{"new 1", "data 1 x"}));
}

TEST_F(IpcManagerTest, APeerIsAnnouncedWithItsFirstMessageAndAClientOnlyManagerNeverListens) {
  Node a = make("alpha");
  Node b = make("beta", IpcEndpointMode::ClientOnly);
  EXPECT_EQ(b.log->count("MacIpcMgr: Operating in ClientOnly mode - not starting XPC listener", LogLevel::info), 1u);
  EXPECT_FALSE(fs::exists(socketOf("beta")));
  EXPECT_EQ(a.log->count("XPC listener started: com.zavonetworks.mac.alpha", LogLevel::info), 1u);
  // Observers may answer from their callbacks.
  auto echo = a.ipc->data_received_topic().subscribe([&](const IpcEventDataReceived& e) {
    a.ipc->data_send(IpcConnection{e.connectionId}, IpcDataSend{4, "pong"});
  });

  const int id = b.ipc->connect("alpha");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(b.log->count("Connected to 'alpha' as connection 1", LogLevel::info), 1u);
  b.ipc->data_send(id, bytes("one"));
  ASSERT_TRUE(a.events->waitCount(2));
  EXPECT_EQ(a.events->events(), (Events{"new 1", "data 1 one"}));
  EXPECT_EQ(a.log->count("New peer connection assigned ID 1", LogLevel::info), 1u);
  EXPECT_EQ(a.log->count("New connection: 1", LogLevel::info), 1u);
  b.ipc->data_send(IpcConnection{id}, IpcDataSend{3, "two"});
  ASSERT_TRUE(a.events->waitCount(3));
  EXPECT_EQ(a.events->events(), (Events{"new 1", "data 1 one", "data 1 two"}));
  EXPECT_EQ(a.log->count("New peer connection assigned ID 1"), 1u);

  ASSERT_TRUE(b.events->waitCount(2));
  drain(b);
  EXPECT_EQ(b.events->events(), (Events{"data 1 pong", "data 1 pong"}));  // data only: no new-connection event
  for (auto t : a.events->threads()) EXPECT_EQ(t, loop.threadId());
}

TEST_F(IpcManagerTest, PeersAndOpenedConnectionsShareOneCounterAndAFailedConnectGivesItsNumberBack) {
  Node a = make("alpha");
  Node b = make("beta");
  Node c = make("gamma", IpcEndpointMode::ClientOnly);

  const int fromB = b.ipc->connect("alpha");
  b.ipc->data_send(fromB, bytes("b"));
  ASSERT_TRUE(a.events->waitCount(2));  // peer 1
  EXPECT_EQ(a.ipc->connect("beta"), 2);
  try {
    a.ipc->connect("nobody");
    ADD_FAILURE() << "connect to an unserved name succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to nobody");
  }
  const int fromC = c.ipc->connect("alpha");
  c.ipc->data_send(fromC, bytes("c"));
  ASSERT_TRUE(a.events->waitCount(4));  // peer 3: the failed connect kept no number
  EXPECT_EQ(a.events->events(), (Events{"new 1", "data 1 b", "new 3", "data 3 c"}));
  EXPECT_EQ(a.ipc->connect("beta"), 4);
  EXPECT_EQ(a.ipc->connect("beta"), 5);  // two connections to one name are independent
}

TEST_F(IpcManagerTest, LocalCloseSendsToUnknownIdsAndTheOtherSideSeeingTheClose) {
  Node a = make("alpha");
  Node b = make("beta");
  const int bToA = b.ipc->connect("alpha");
  ASSERT_EQ(bToA, 1);
  b.ipc->data_send(bToA, bytes("hi"));
  ASSERT_TRUE(a.events->waitCount(2));  // a's peer 1

  const int aToB = a.ipc->connect("beta");
  ASSERT_EQ(aToB, 2);
  a.ipc->data_send(aToB, bytes("to beta"));
  ASSERT_TRUE(b.events->waitCount(2));
  EXPECT_EQ(b.events->events(), (Events{"new 2", "data 2 to beta"}));

  // Closing an opened connection publishes nothing here; the service sees its peer go.
  a.ipc->close_connection(aToB);
  ASSERT_TRUE(b.events->waitCount(3));
  EXPECT_EQ(b.events->events().back(), "closed 2");
  drain(a);
  EXPECT_EQ(a.events->events(), (Events{"new 1", "data 1 hi"}));
  EXPECT_EQ(a.log->count("Closing connection: 2", LogLevel::info), 1u);

  // Closing a peer publishes one closed event; its client loses the connection.
  a.ipc->close_connection(1);
  ASSERT_TRUE(a.events->waitCount(3));
  EXPECT_EQ(a.events->events().back(), "closed 1");
  ASSERT_TRUE(b.log->waitFor("Client connection lost: 1"));
  EXPECT_EQ(b.log->count("Client connection lost: 1", LogLevel::warning), 1u);
  ASSERT_TRUE(b.events->waitCount(4));
  EXPECT_EQ(b.events->events().back(), "closed 1");

  a.ipc->close_connection(1);
  ASSERT_TRUE(a.log->waitFor("close_connection: connection 1 not found (already closed?)"));
  EXPECT_EQ(a.log->count("close_connection: connection 1 not found (already closed?)", LogLevel::debug), 1u);
  for (int id : {0, 1, 2, 99}) {
    a.ipc->data_send(id, bytes("lost"));
    ASSERT_TRUE(a.log->waitFor("Cannot send: connection " + std::to_string(id) + " not found"));
  }
  EXPECT_EQ(a.log->count("Cannot send: connection 0 not found", LogLevel::error), 1u);
  drain(a);
  drain(b);
  EXPECT_EQ(a.events->events().size(), 3u);
  EXPECT_EQ(b.events->events().size(), 4u);
}

TEST_F(IpcManagerTest, StopTwiceIsHarmlessPublishesNoCloseAndDeliversWhatWasPosted) {
  Node a = make("alpha");
  Node b = make("beta");
  const int bToA = b.ipc->connect("alpha");
  const int aToB = a.ipc->connect("beta");
  ASSERT_EQ(aToB, 1);

  // Hold the io thread so that the events are posted but not yet delivered.
  std::promise<void> gate;
  boost::asio::post(loop.io, [f = gate.get_future().share()] { f.wait(); });
  b.ipc->data_send(bToA, bytes("first"));
  ASSERT_TRUE(a.log->waitFor("New peer connection assigned ID 2"));
  a.ipc->stop();
  a.ipc->stop();
  EXPECT_EQ(a.log->count("MacIpcMgr: Stopping", LogLevel::info), 2u);
  gate.set_value();
  loop.flush();
  EXPECT_EQ(a.events->events(), (Events{"new 2", "data 2 first"}));
  for (auto t : a.events->threads()) EXPECT_EQ(t, loop.threadId());

  // The other side sees its connection to a end; a's connection to it never
  // carried a message, so it had no id there and ends silently.
  ASSERT_TRUE(b.events->waitCount(1));
  ASSERT_TRUE(eventually([&] { return b.ipc->acceptedPeerCount() == 0; }));
  drain(b);
  EXPECT_EQ(b.events->events(), (Events{"closed " + std::to_string(bToA)}));
  EXPECT_EQ(b.log->count("Client connection lost: " + std::to_string(bToA), LogLevel::warning), 1u);

  // Nothing listens any more; opening connections still works.
  EXPECT_FALSE(fs::exists(socketOf("alpha")));
  EXPECT_THROW(b.ipc->connect("alpha"), std::runtime_error);
  EXPECT_EQ(a.ipc->connect("beta"), 3);
  drain(a);
  EXPECT_EQ(a.events->events().size(), 2u);
}

TEST_F(IpcManagerTest, ConnectWaitsHalfASecondForAnAcknowledgementAndFailsAtOnceWhenNothingServes) {
  std::vector<std::shared_ptr<xpc::Connection>> held;
  std::mutex mu;
  paths::ensureDirectory(paths::runDir());
  auto silent = xpc::Listener::atPath(socketOf("silent"), 0666, TestBuildVerifier::requirement());
  silent->setDelegate([&](const std::shared_ptr<xpc::Connection>& c) {
    c->resume();
    std::lock_guard lk(mu);
    held.push_back(c);
    return true;
  });
  silent->resume();
  Node a = make("alpha", IpcEndpointMode::ClientOnly);

  auto t0 = std::chrono::steady_clock::now();
  try {
    a.ipc->connect("silent");
    ADD_FAILURE() << "connect without an acknowledgement succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to silent");
  }
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 5s);

  t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(a.ipc->connect("nobody"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  Node b = make("beta");
  EXPECT_EQ(a.ipc->connect("beta"), 1);  // neither failure kept a number
  silent->invalidate();
  std::lock_guard lk(mu);
  for (auto& c : held) c->invalidate();
}

TEST_F(IpcManagerTest, ANameInUseWarnsAStaleSocketIsReplacedAndOtherBindFailuresThrow) {
  Node a = make("alpha");
  Node second = make("alpha");
  EXPECT_EQ(second.log->count("XPC service name invalid or in use", LogLevel::warning), 1u);
  Node c = make("client", IpcEndpointMode::ClientOnly);
  c.ipc->data_send(c.ipc->connect("alpha"), bytes("x"));
  ASSERT_TRUE(a.events->waitCount(2));  // the live instance keeps serving

  {  // a socket left behind by an instance that died
    const std::string path = socketOf("gamma").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Node g = make("gamma");
  EXPECT_EQ(g.log->count("XPC listener started: com.zavonetworks.mac.gamma"), 1u);
  EXPECT_GT(c.ipc->connect("gamma"), 0);

  std::ofstream(socketOf("delta")) << "not a socket";
  try {
    make("delta");
    ADD_FAILURE() << "a listener over a regular file started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to start XPC listener for delta", 0), 0u) << e.what();
  }
}

TEST_F(IpcManagerTest, AMessageAtTheCapArrivesWholeAndOneOverItIsRefused) {
  Node a = make("alpha");
  Node b = make("beta", IpcEndpointMode::ClientOnly);
  std::vector<std::size_t> sizes;
  std::mutex mu;
  auto sub = a.ipc->data_received_topic().subscribe([&](const IpcEventDataReceived& e) {
    std::lock_guard lk(mu);
    sizes.push_back(e.data.size);
  });
  const int id = b.ipc->connect("alpha");
  std::vector<char> big(ipcframe::maxMessageSize() + 1, 'z');
  b.ipc->data_send(IpcConnection{id}, IpcDataSend{big.size(), big.data()});
  big.pop_back();
  b.ipc->data_send(id, big);
  b.ipc->data_send(id, bytes("after"));
  ASSERT_TRUE(a.events->waitCount(3, 30s));
  loop.flush();
  std::lock_guard lk(mu);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{big.size(), 5}));
  const auto lines = b.log->texts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Cannot send: message of 16777181 bytes", 0) == 0; }),
            1)
      << ::testing::PrintToString(lines);
}

TEST_F(IpcManagerTest, AThousandConnectAndCloseCyclesLeaveNoDescriptorOrThreadBehind) {
  Node a = make("alpha");
  Node b = make("beta", IpcEndpointMode::ClientOnly);
  auto cycle = [&] { b.ipc->close_connection(b.ipc->connect("alpha")); };
  for (int i = 0; i < 5; ++i) cycle();
  drain(b);
  ASSERT_TRUE(eventually([&] { return a.ipc->acceptedPeerCount() == 0; }));
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = threadCount();
  ASSERT_TRUE(eventually([&] { return threadCount() <= threads; }));

  int last = 0;
  for (int i = 0; i < 1000; ++i) {
    last = b.ipc->connect("alpha");
    b.ipc->close_connection(last);
  }
  EXPECT_EQ(last, 1005);  // never reused
  drain(b);
  EXPECT_TRUE(eventually([&] { return a.ipc->acceptedPeerCount() == 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= fds; }, 30s))
      << entries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 30s))
      << threadCount() << " threads, " << threads << " before: " << threadNames();
  EXPECT_TRUE(a.events->events().empty());
}

TEST_F(IpcManagerTest, DestroyingAManagerWhileTrafficFlowsIsSafe) {
  Node b = make("beta");
  int id;
  {
    Node a = make("alpha");
    auto echo = a.ipc->data_received_topic().subscribe([ipc = std::weak_ptr<MacIpcMgr>(a.ipc)](const IpcEventDataReceived& e) {
      if (auto s = ipc.lock()) s->data_send(IpcConnection{e.connectionId}, e.data);
    });
    id = b.ipc->connect("alpha");
    for (int i = 0; i < 500; ++i) b.ipc->data_send(id, bytes("m" + std::to_string(i)));
    ASSERT_TRUE(a.log->waitFor("New peer connection assigned ID 1"));
    a.ipc.reset();  // tasks and handlers still queued find it gone
  }
  ASSERT_TRUE(b.log->waitFor("Client connection lost: " + std::to_string(id)));
  loop.flush();
}

}  // namespace
