// resolv.conf backend on files of the test's own, the resolved backend
// against a fake resolve1 on a private bus, and the proxy file.
#include "zavo/netext/dns_backend.hpp"
#include "zavo/netext/proxy_file.hpp"
#include "zavo/notify/notify.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/testing/child.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace zavo::netext;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

NEDNSSettings matchAll(std::vector<std::string> servers) {
  NEDNSSettings d(std::move(servers));
  d.matchDomains = std::vector<std::string>{""};
  return d;
}

class ResolvConf : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  fs::path etc = root.path() / "etc";
  fs::path file = etc / "resolv.conf";
  fs::path state = root.path() / "var/lib/zavo/dns";
  const std::string original = "# the system's own\nnameserver 198.18.1.1\nsearch home.example\noptions edns0\n";
  void SetUp() override {
    fs::create_directories(etc);
    put(file, original);
    ::chmod(file.c_str(), 0640);
  }
};

}  // namespace

TEST_F(ResolvConf, TunnelClaimTakesTheFileAndReleaseBringsItBackByteForByte) {
  ResolvConfBackend backend(file, state);
  auto dns = matchAll({"198.18.0.53", "198.18.0.54", "198.18.0.53", "bogus\nnameserver 6.6.6.6", "198.18.0.55",
                       "2001:db8::53"});
  dns.searchDomains = std::vector<std::string>{"corp.example.", "bad domain", "corp.example"};
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, dns, 5, nullptr), 0);
  const std::string written = slurp(file);
  // Three nameservers at most, repeated and non-numeric ones left out.
  EXPECT_NE(written.find("nameserver 198.18.0.53\nnameserver 198.18.0.54\nnameserver 198.18.0.55\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("2001:db8::53"), std::string::npos);
  EXPECT_EQ(written.find("6.6.6.6"), std::string::npos);
  EXPECT_NE(written.find("search corp.example\n"), std::string::npos) << written;
  EXPECT_TRUE(backend.hasBackup());

  // A second backend (another process, or after a crash) finds the claim.
  ResolvConfBackend later(file, state);
  EXPECT_EQ(later.claims(), std::vector<DnsClaim>{DnsClaim::tunnel});
  ASSERT_EQ(later.recover(DnsClaim::tunnel, nullptr), 0);
  EXPECT_EQ(slurp(file), original);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(later.hasBackup());
}

TEST_F(ResolvConf, ClaimsStackAndReleaseRestoresWhatIsBelow) {
  ResolvConfBackend backend(file, state);
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, matchAll({"198.18.0.53"}), 5, nullptr), 0);
  ASSERT_EQ(backend.apply(DnsClaim::dnsRelay, matchAll({"127.0.0.53"}), 1, nullptr), 0);
  EXPECT_NE(slurp(file).find("nameserver 127.0.0.53"), std::string::npos);
  // A new tunnel value below the relay changes nothing visible.
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, matchAll({"198.18.0.99"}), 5, nullptr), 0);
  EXPECT_NE(slurp(file).find("nameserver 127.0.0.53"), std::string::npos);
  ASSERT_EQ(backend.release(DnsClaim::dnsRelay, 1, nullptr), 0);
  EXPECT_NE(slurp(file).find("nameserver 198.18.0.99"), std::string::npos);
  ASSERT_EQ(backend.release(DnsClaim::tunnel, 5, nullptr), 0);
  EXPECT_EQ(slurp(file), original);
  // Releasing what is not held changes nothing.
  EXPECT_EQ(backend.release(DnsClaim::tunnel, 5, nullptr), 0);
  EXPECT_EQ(slurp(file), original);
}

TEST_F(ResolvConf, OnlyServiceDomainsLeaveTheFileAlone) {
  ResolvConfBackend backend(file, state);
  NEDNSSettings d({"198.18.0.53"});
  d.matchDomains = std::vector<std::string>{"sso.example", "corp.example"};
  d.matchDomainsNoSearch = true;
  EXPECT_FALSE(ResolvConfBackend::contentFor(d));
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, d, 5, nullptr), 0);
  EXPECT_EQ(slurp(file), original);
  EXPECT_FALSE(backend.hasBackup());
  // The same domains with search domains take the file.
  d.searchDomains = std::vector<std::string>{"corp.example"};
  EXPECT_TRUE(ResolvConfBackend::contentFor(d));
  // A tunnel that had the file and then names only some domains gives it back.
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, matchAll({"198.18.0.53"}), 5, nullptr), 0);
  d.searchDomains.reset();
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, d, 5, nullptr), 0);
  EXPECT_EQ(slurp(file), original);
}

TEST_F(ResolvConf, LinksAndAbsenceComeBackAsTheyWere) {
  const fs::path target = root.path() / "run/stub-resolv.conf";
  fs::create_directories(target.parent_path());
  put(target, "nameserver 127.0.0.53\n");
  fs::remove(file);
  fs::create_symlink(target, file);
  {
    ResolvConfBackend backend(file, state);
    ASSERT_EQ(backend.apply(DnsClaim::tunnel, matchAll({"198.18.0.53"}), 5, nullptr), 0);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(slurp(target), "nameserver 127.0.0.53\n");  // never written through the link
    ASSERT_EQ(backend.release(DnsClaim::tunnel, 5, nullptr), 0);
    ASSERT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), target);
  }
  fs::remove(file);
  {
    ResolvConfBackend backend(file, state);
    ASSERT_EQ(backend.apply(DnsClaim::tunnel, matchAll({"198.18.0.53"}), 5, nullptr), 0);
    EXPECT_TRUE(fs::exists(file));
    ASSERT_EQ(backend.release(DnsClaim::tunnel, 5, nullptr), 0);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(ResolvConf, DamagedBackupIsKeptAndNothingIsWritten) {
  fs::create_directories(state);
  put(state / "resolv.conf.backup", "something else\n");
  ResolvConfBackend backend(file, state);
  std::string detail;
  EXPECT_EQ(backend.recover(DnsClaim::tunnel, &detail), EINVAL);
  EXPECT_EQ(detail, "resolv.conf backup is damaged");
  EXPECT_EQ(slurp(file), original);
  EXPECT_TRUE(backend.hasBackup());
}

TEST(ResolvedDomains, MappingOfSearchMatchAndMatchAll) {
  using D = ResolvedBackend::LinkDomain;
  NEDNSSettings d({"198.18.0.53"});
  d.matchDomains = std::vector<std::string>{"sso.example"};
  d.matchDomainsNoSearch = true;
  EXPECT_EQ(ResolvedBackend::linkDomains(d), (std::vector<D>{{"sso.example", true}}));
  d.matchDomainsNoSearch = false;
  d.searchDomains = std::vector<std::string>{"corp.example"};
  EXPECT_EQ(ResolvedBackend::linkDomains(d), (std::vector<D>{{"corp.example", false}, {"sso.example", false}}));
  d.matchDomains = std::vector<std::string>{"", "corp.example"};
  d.matchDomainsNoSearch = true;
  EXPECT_EQ(ResolvedBackend::linkDomains(d), (std::vector<D>{{"corp.example", false}, {".", true}}));
  d.matchDomains.reset();
  d.searchDomains.reset();
  EXPECT_EQ(ResolvedBackend::linkDomains(d), (std::vector<D>{{".", true}}));
}

namespace {

// A private bus and the fake resolve1 on it.
class FakeResolved {
 public:
  explicit FakeResolved(std::vector<std::string> refused = {}) {
    bus_ = std::make_unique<zavo::testing::Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    auto addr = bus_->readLine(10s);
    if (!addr) throw std::runtime_error("dbus-daemon gave no address");
    address = *addr;
    std::vector<std::string> argv{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address,
                                  std::string(ZAVO_BINARY_DIR) + "/bin/netext_fake_resolve1"};
    argv.insert(argv.end(), refused.begin(), refused.end());
    fake_ = std::make_unique<zavo::testing::Child>(argv);
    if (fake_->readLine(10s) != std::optional<std::string>("ready")) throw std::runtime_error("fake not ready");
  }
  std::string next() { return fake_->readLine(10s).value_or("<none>"); }
  std::string address;

 private:
  std::unique_ptr<zavo::testing::Child> bus_;
  std::unique_ptr<zavo::testing::Child> fake_;
};

}  // namespace

TEST(ResolvedBackend, LinkSettingsStackAndRevert) {
  FakeResolved fake;
  EXPECT_TRUE(ResolvedBackend::running(fake.address));
  ResolvedBackend backend(fake.address);

  // Unauthenticated: the sign-on domain, routing only.
  NEDNSSettings signOn({"198.18.0.53", "2001:db8::53"});
  signOn.matchDomains = std::vector<std::string>{"sso.example"};
  signOn.matchDomainsNoSearch = true;
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, signOn, 9, nullptr), 0);
  EXPECT_EQ(fake.next(), "SetLinkDNS 9 198.18.0.53,2001:db8::53");
  EXPECT_EQ(fake.next(), "SetLinkDomains 9 sso.example~");
  EXPECT_EQ(fake.next(), "SetLinkDefaultRoute 9 0");

  // A suffix, searched.
  NEDNSSettings suffix({"198.18.0.53"});
  suffix.matchDomains = std::vector<std::string>{"corp.example"};
  suffix.searchDomains = std::vector<std::string>{"corp.example"};
  ASSERT_EQ(backend.apply(DnsClaim::tunnel, suffix, 9, nullptr), 0);
  EXPECT_EQ(fake.next(), "SetLinkDNS 9 198.18.0.53");
  EXPECT_EQ(fake.next(), "SetLinkDomains 9 corp.example");
  EXPECT_EQ(fake.next(), "SetLinkDefaultRoute 9 0");

  // Match-all on top (the relay), then released: the tunnel's comes back.
  ASSERT_EQ(backend.apply(DnsClaim::dnsRelay, matchAll({"198.18.0.54"}), 9, nullptr), 0);
  EXPECT_EQ(fake.next(), "SetLinkDNS 9 198.18.0.54");
  EXPECT_EQ(fake.next(), "SetLinkDomains 9 .~");
  EXPECT_EQ(fake.next(), "SetLinkDefaultRoute 9 1");
  ASSERT_EQ(backend.release(DnsClaim::dnsRelay, 9, nullptr), 0);
  EXPECT_EQ(fake.next(), "SetLinkDNS 9 198.18.0.53");
  EXPECT_EQ(fake.next(), "SetLinkDomains 9 corp.example");
  EXPECT_EQ(fake.next(), "SetLinkDefaultRoute 9 0");
  ASSERT_EQ(backend.release(DnsClaim::tunnel, 9, nullptr), 0);
  EXPECT_EQ(fake.next(), "RevertLink 9");
}

TEST(ResolvedBackend, RefusalIsAnErrorAndNoBusIsNotRunning) {
  FakeResolved fake({"SetLinkDomains"});
  ResolvedBackend backend(fake.address);
  std::string detail;
  EXPECT_EQ(backend.apply(DnsClaim::tunnel, matchAll({"198.18.0.53"}), 4, &detail), EIO);
  EXPECT_NE(detail.find("SetLinkDomains failed"), std::string::npos) << detail;
  EXPECT_FALSE(ResolvedBackend::running(std::string("unix:path=/nonexistent/bus")));
}

TEST(ProxyFile, WrittenReadableAnnouncedAndRemoved) {
  zavo::paths::ScopedTestRoot root;
  const auto path = tunnelProxyFilePath();
  zavo::notify::Center center;
  const auto before = center.generation(kTunnelProxyChangedNotification);
  NEProxySettings p;
  p.httpEnabled = true;
  p.httpServer = NEProxyServer{"proxy.corp.example", 3128};
  p.exceptionList = std::vector<std::string>{"*.local", "198.18.0.0/15"};
  ASSERT_EQ(writeProxyFile(p, path), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const auto j = nlohmann::json::parse(slurp(path));
  EXPECT_EQ(j["httpServer"]["address"], "proxy.corp.example");
  EXPECT_EQ(j["httpServer"]["port"], 3128);
  EXPECT_EQ(j["exceptionList"][1], "198.18.0.0/15");
  EXPECT_TRUE(j["proxyAutoConfigurationURL"].is_null());
  EXPECT_EQ(center.generation(kTunnelProxyChangedNotification), before + 1);
  ASSERT_EQ(removeProxyFile(path), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(center.generation(kTunnelProxyChangedNotification), before + 2);
  EXPECT_EQ(removeProxyFile(path), 0);  // nothing to remove: no post
  EXPECT_EQ(center.generation(kTunnelProxyChangedNotification), before + 2);
}

TEST(ProxyFile, MachineProxiesBecomeTunnelProxySettings) {
  zavo::sysconfig::ProxySettings none;
  EXPECT_FALSE(proxySettingsFromSystem(none));
  zavo::sysconfig::ProxySettings env;
  env.https = zavo::sysconfig::parseProxy("http://user:secret@proxy.corp.example:8443/");
  env.exceptions = {"localhost", ".corp.example"};
  const auto s = proxySettingsFromSystem(env);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->httpEnabled);
  EXPECT_TRUE(s->httpsEnabled);
  EXPECT_EQ(s->httpsServer, (NEProxyServer{"proxy.corp.example", 8443}));
  EXPECT_EQ(s->exceptionList, (std::vector<std::string>{"localhost", ".corp.example"}));
  EXPECT_EQ(proxyFileContent(*s).find("secret"), std::string::npos);
}
