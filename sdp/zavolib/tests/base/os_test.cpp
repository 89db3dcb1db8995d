// Operating-system layer: sockets (with real peers and network namespaces),
// staleness, threads, condition variables and the readiness wait.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/zavo_context.hpp"
#include "base/zavo_os.h"
#include "base/zavo_utils.h"

using namespace std::chrono;
using zavo::zavolib::ZavoContext;

namespace {

sockaddr_storage addr(const char* ip, uint16_t port) {
  sockaddr_storage a{};
  ip_string_to_sockaddr(&a, ip, std::strchr(ip, ':') ? AF_INET6 : AF_INET);
  set_port_network_order(htons(port), &a);
  return a;
}

// A listening or bound loopback socket; returns its address.
sockaddr_storage bound(int type, int family, int* fd) {
  *fd = socket(family, type, 0);
  sockaddr_storage a = addr(family == AF_INET ? "127.0.0.1" : "::1", 0);
  bind(*fd, reinterpret_cast<sockaddr*>(&a), get_addr_size(&a));
  if (type == SOCK_STREAM) listen(*fd, 4);
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Runs fn in a thread that owns a fresh network namespace.
template <typename Fn, typename R = decltype(std::declval<Fn>()())>
R inNetns(const char* setup, R failed, Fn fn) {
  return std::async(std::launch::async, [setup, failed, fn]() -> R {
           if (unshare(CLONE_NEWNET) != 0 || std::system(setup) != 0) return failed;
           return fn();
         })
      .get();
}

TEST(OsSockets, UdpSetupBindsOnlyWhenAsked) {
  int srv;
  const auto peer = bound(SOCK_DGRAM, AF_INET, &srv);
  int fd = -1;
  ASSERT_EQ(socket_setup_udp(&peer, 0, &fd), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  sockaddr_storage p{};
  socklen_t len = sizeof p;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&p), &len), 0);
  EXPECT_TRUE(are_addrs_equal(&p, &peer));
  close(fd);

  // A source of the other family is still tried and fails the bind.
  const auto v6src = addr("::1", 0);
  fd = 7;
  EXPECT_EQ(socket_setup_udp_ex(&peer, 0, &v6src, &fd), -ERR_SOCKET);
  EXPECT_EQ(fd, -1);

  // A source address of this machine: bound to it (and to its interface).
  const auto src = addr("127.0.0.1", 0);
  ASSERT_EQ(socket_setup_udp_ex(&peer, 0, &src, &fd), 0);
  char ifname[16];
  socklen_t iflen = sizeof ifname;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, &iflen), 0);
  EXPECT_STREQ(ifname, "lo");
  close(fd);
  close(srv);
}

TEST(OsSockets, TcpConnectRefusedAndIpv6LocalPort) {
  int srv;
  const auto closed = bound(SOCK_STREAM, AF_INET, &srv);
  close(srv);  // nobody listens there now
  int fd = -1;
  EXPECT_EQ(socket_setup_tcp(&closed, 0, nullptr, &fd), -ERR_SOCKET);
  EXPECT_EQ(fd, -1);

  // An IPv6 PoP with a local port binds the IPv6 wildcard.
  const auto v6 = bound(SOCK_STREAM, AF_INET6, &srv);
  ASSERT_EQ(socket_setup_tcp(&v6, 0, nullptr, &fd), 0);  // warm-up: kernel picks an ephemeral port
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const uint16_t port = get_port_host_order(&local);
  close(fd);
  close(accept(srv, nullptr, nullptr));
  int fd2 = -1;
  ASSERT_EQ(socket_setup_tcp(&v6, static_cast<uint16_t>(port + 1), nullptr, &fd2), 0);
  len = sizeof local;
  getsockname(fd2, reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(local.ss_family, AF_INET6);
  EXPECT_EQ(get_port_host_order(&local), port + 1);
  EXPECT_EQ(fcntl(fd2, F_GETFL) & O_NONBLOCK, 0);  // blocking unless the context asks otherwise
  close(fd2);
  close(srv);
}

// The SYN goes to a neighbour that does not exist behind a veth pair: no
// answer and no error, as when a firewall drops it.
constexpr const char* kDropSetup =
    "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 198.18.77.1/24 dev v0 && "
    "ip link set v0 up && ip link set v1 up && "
    "ip neigh add 198.18.77.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent";

TEST(OsSockets, UnansweredConnectEndsAtTheDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const auto [r, ms] = inNetns(kDropSetup, std::pair<int, long>{-999, 0}, [] {
    const auto pop = addr("198.18.77.9", 443);
    int fd = -1;
    const auto t0 = steady_clock::now();
    const int res = socket_setup_tcp(&pop, 0, nullptr, &fd);
    return std::pair<int, long>{res, static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - t0).count())};
  });
  EXPECT_EQ(r, -ERR_SOCKET);
  EXPECT_GE(ms, 4900);
  EXPECT_LE(ms, 5600);
}

TEST(OsSockets, StopIsSeenWithin600ms) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  zavo::zavolib::AtomicStopFlag flag;
  context ctx;
  ctx.interrupt = &flag;
  const long ms = inNetns(kDropSetup, -999L, [&ctx, &flag]() -> long {
    const auto pop = addr("198.18.77.9", 443);
    // Stop was asked just as the connect starts: it ends at the next slice.
    flag.set();
    const auto raised = steady_clock::now();
    int fd = -1;
    const int res = socket_setup_tcp(&pop, 0, &ctx, &fd);
    const auto done = steady_clock::now();
    if (res != -ERR_USER_INTERRUPTED) return -1;
    return static_cast<long>(duration_cast<milliseconds>(done - raised).count());
  });
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 600);
}

TEST(OsSockets, NoRouteGivesNetworkUnreachable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const auto [udp, tcp] = inNetns("ip link set lo up", std::pair<int, int>{-999, -999}, [] {
    const auto pop = addr("198.18.77.9", 443);
    int fd = -1;
    const int u = socket_setup_udp(&pop, 0, &fd);
    const int t = socket_setup_tcp(&pop, 0, nullptr, &fd);
    return std::pair<int, int>{u, t};
  });
  EXPECT_EQ(udp, -ERR_NETWORK_UNREACHABLE);
  EXPECT_EQ(tcp, -ERR_NETWORK_UNREACHABLE);
}

TEST(OsStaleness, ReportsOnlyAMoveToAnotherInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const char* setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip link add v2 type veth peer name v3 && "
      "ip addr add 198.18.77.1/24 dev v0 && ip addr add 198.18.77.2/24 dev v0 && ip addr add 198.18.78.1/24 dev v2 "
      "&& ip link set v0 up && ip link set v1 up && ip link set v2 up && ip link set v3 up && "
      "ip route add 198.18.99.0/24 dev v0 src 198.18.77.1";
  struct Result {
    int first = -1, same_if = -1, other_peer = -1, moved = -1;
  };
  const auto r = inNetns(setup, Result{}, [] {
    Result out;
    const auto peer = addr("198.18.99.9", 4433);
    int fd = -1;
    if (socket_setup_udp(&peer, 0, &fd) != 0) return out;
    out.first = socket_local_addr_is_stale(fd, &peer);
    // Another source on the same interface is preferred now: not stale.
    std::system("ip route replace 198.18.99.0/24 dev v0 src 198.18.77.2");
    out.same_if = socket_local_addr_is_stale(fd, &peer);
    const auto other = addr("198.18.99.10", 4433);
    out.other_peer = socket_local_addr_is_stale(fd, &other);
    // The old address is gone and the route now leaves through v2: stale.
    std::system("ip addr del 198.18.77.1/24 dev v0 && ip route replace 198.18.99.0/24 dev v2 src 198.18.78.1");
    out.moved = socket_local_addr_is_stale(fd, &peer);
    close(fd);
    return out;
  });
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.same_if, 0);
  EXPECT_EQ(r.other_peer, 0);
  EXPECT_EQ(r.moved, 1);
}

TEST(OsPoll, HighDescriptorsAndMask) {
  zavo_init(0);
  create_context_args args{};
  callbacks cbs{};
  context* ctx = zavo::zavolib::zavoCreateContext(&args, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  // Move the worker pipe above 1024, where select() would write past its set.
  const int hi_read = fcntl(ctx->pipe_fds[0], F_DUPFD_CLOEXEC, 1500);
  const int hi_write = fcntl(ctx->pipe_fds[1], F_DUPFD_CLOEXEC, 1501);
  ASSERT_GE(hi_read, 1500);
  close(ctx->pipe_fds[0]);
  close(ctx->pipe_fds[1]);
  ctx->pipe_fds[0] = hi_read;
  ctx->pipe_fds[1] = hi_write;
  int tun[2];
  ASSERT_EQ(pipe(tun), 0);
  ctx->local_tunnel_fd = fcntl(tun[0], F_DUPFD_CLOEXEC, 1600);
  EXPECT_EQ(zavo_os_poll(ctx, 0), 0);
  ASSERT_EQ(write(hi_write, "x", 1), 1);
  EXPECT_EQ(zavo_os_poll(ctx, 1000), ZAVO_POLL_PIPE);
  ASSERT_EQ(write(tun[1], "y", 1), 1);
  EXPECT_EQ(zavo_os_poll(ctx, -1), ZAVO_POLL_PIPE | ZAVO_POLL_TUNNEL);
  close(ctx->local_tunnel_fd);
  close(tun[0]);
  close(tun[1]);
  zavo_delete_context(ctx);
  zavo_cleanup();
}

struct Gate {
  std::promise<void> release;
  std::shared_future<void> wait = release.get_future().share();
};

void* body(void* rec) {
  auto* t = static_cast<zavo_thread*>(rec);
  static_cast<Gate*>(t->arg)->wait.wait();
  zavo_thread_finished(t);
  return nullptr;
}

void* self_close(void* rec) {
  auto* t = static_cast<zavo_thread*>(rec);
  zavo_close_thread(t, false);  // must not join itself
  zavo_thread_finished(t);
  return nullptr;
}

TEST(OsThreads, StartCloseAndRestart) {
  zavo_thread t{};
  Gate g1;
  ASSERT_EQ(zavo_start_thread(&t, body, &g1, "t1"), 0);
  Gate g2;
  EXPECT_EQ(zavo_start_thread(&t, body, &g2, "t2"), -1);  // still running: untouched
  EXPECT_EQ(t.arg, &g1);
  g1.release.set_value();
  zavo_close_thread(&t, true);
  EXPECT_EQ(t.running, 0);
  EXPECT_EQ(t.has_handle, 0);
  ASSERT_EQ(zavo_start_thread(&t, body, &g2, "t2"), 0);
  g2.release.set_value();
  zavo_close_thread(&t, false);

  zavo_thread s{};
  ASSERT_EQ(zavo_start_thread(&s, self_close, nullptr, "self"), 0);
  zavo_close_thread(&s, false);
  EXPECT_EQ(s.has_handle, 0);
}

TEST(OsSync, ConditionWaitTimesOutAndWakes) {
  pthread_mutex_t m;
  pthread_cond_t cv;
  ASSERT_EQ(zavo_os_lock_init(&m), 0);
  ASSERT_EQ(zavo_cv_init(&cv), 0);
  zavo_os_lock_lock(&m);
  EXPECT_EQ(zavo_cv_wait(&cv, &m, 0), ETIMEDOUT);
  bool ready = false;
  std::thread waker([&] {
    zavo_os_lock_lock(&m);
    ready = true;
    zavo_cv_broadcast(&cv);
    zavo_os_lock_unlock(&m);
  });
  while (!ready) ASSERT_EQ(zavo_cv_wait(&cv, &m, 5), 0);
  zavo_os_lock_unlock(&m);
  waker.join();
  zavo_cv_destroy(&cv);
  zavo_os_lock_destroy(&m);
}

TEST(OsSockets, SendNeverRaisesSigpipe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  EXPECT_EQ(zavo_os_send(sv[0], "x", 1), -1);  // the process is still alive
  EXPECT_EQ(errno, EPIPE);
  close(sv[0]);
}

}  // namespace
