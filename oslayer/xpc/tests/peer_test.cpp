// The peer requirement's rules, checked on one live peer while the
// installation around it changes.
#include "zavo/xpc/testing/test_support.hpp"
#include "zavo/xpc/listener.hpp"

#include <sys/socket.h>
#include <sys/un.h>

using namespace zavo::xpc;
using namespace xpctest;

namespace {

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenFd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const fs::path sock = peer.socket("check");
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd.get(), 4), 0);
    child = std::make_unique<Child>(std::vector<std::string>{peer.program(), "connect-wait", sock});
    ASSERT_EQ(child->readLine(), "connected");
    conn.reset(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
  }

  InstalledPeer peer;
  UniqueFd listenFd, conn;
  std::unique_ptr<Child> child;
};

TEST_F(PeerCheckTest, InstalledProgramPassesAndEachRuleCanRefuse) {
  const PeerRequirement ok = peer.installed();
  PeerCheck c = checkPeer(conn.get(), ok);
  ASSERT_TRUE(c.ok()) << describeRefusal(c);
  // Kernels without SO_PEERPIDFD take another path to the same answer.
  PeerCheck old = detail::checkPeer(conn.get(), ok, false);
  ASSERT_TRUE(old.ok()) << describeRefusal(old);
  EXPECT_EQ(c.peer.pid, child->pid());
  EXPECT_EQ(c.peer.uid, ::geteuid());
  EXPECT_EQ(c.peer.program, fs::canonical(peer.program()));

  const fs::path dir = *ok.programDir;
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
    PeerRequirement req;
    PeerCheckStatus want;
    const char* reason;
  } cases[] = {
      {"uid not allowed", [] {}, [] {}, ok.withUids({::geteuid() + 1}), PeerCheckStatus::NotAllowed, "is not allowed"},
      {"program not listed", [] {}, [] {}, ok.withPrograms({"PrivilegedHelper"}), PeerCheckStatus::NotAllowed,
       "program not allowed"},
      {"listed program", [] {}, [] {}, ok.withPrograms({"xpc_test_peer"}).withUids({::geteuid()}),
       PeerCheckStatus::Allowed, ""},
      {"other owner", [] {}, [] {}, [&] { auto r = ok; r.programOwner = ::geteuid() + 1; return r; }(),
       PeerCheckStatus::AllowlistUnavailable, "not a protected directory"},
      {"missing directory", [] {}, [] {}, [&] { auto r = ok; r.programDir = dir / "nope"; return r; }(),
       PeerCheckStatus::AllowlistUnavailable, "No such file"},
      {"directory writable by others", [&] { fs::permissions(dir, fs::perms(0777), fs::perm_options::replace); },
       [&] { fs::permissions(dir, fs::perms(0755), fs::perm_options::replace); }, ok,
       PeerCheckStatus::AllowlistUnavailable, "not a protected directory"},
      {"program writable by the group", [&] { fs::permissions(peer.program(), fs::perms(0775), fs::perm_options::replace); },
       [&] { fs::permissions(peer.program(), fs::perms(0755), fs::perm_options::replace); }, ok,
       PeerCheckStatus::NotAllowed, "not protected"},
  };
  for (const auto& k : cases) {
    k.change();
    PeerCheck r = checkPeer(conn.get(), k.req);
    k.undo();
    EXPECT_EQ(r.status, k.want) << k.what << ": " << describeRefusal(r);
    EXPECT_NE(r.reason.find(k.reason), std::string::npos) << k.what << ": " << r.reason;
  }

  // The installed file replaced under the running peer: the peer runs
  // something that is no longer the installed program.
  const fs::path tmp = peer.program().string() + ".new";
  fs::copy_file(builtProgram("xpc_test_peer"), tmp);
  fs::rename(tmp, peer.program());
  PeerCheck replaced = checkPeer(conn.get(), ok);
  EXPECT_EQ(replaced.status, PeerCheckStatus::NotAllowed) << describeRefusal(replaced);

  // And once the peer is gone, its credentials are.
  child->closeStdin();
  ASSERT_TRUE(child->wait());
  PeerCheck gone = checkPeer(conn.get(), ok);
  EXPECT_EQ(gone.status, PeerCheckStatus::CredentialsUnavailable) << describeRefusal(gone);
  PeerCheck goneOld = detail::checkPeer(conn.get(), ok, false);
  EXPECT_EQ(goneOld.status, PeerCheckStatus::CredentialsUnavailable) << describeRefusal(goneOld);
  EXPECT_EQ(describeRefusal(gone).rfind("peer credentials unavailable: ", 0), 0u);
}

}  // namespace
