// The probe program on real facilities: rulesets in network namespaces made
// for the test, a real clamd, and this machine's own disks.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

extern char** environ;

namespace zavo::posture::kit {
namespace {

using nlohmann::json;
using test::FixtureTree;
namespace fs = std::filesystem;

const std::string kProbe = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-posture-probe";

struct Answer {
  int code = 0;
  json body;
};

std::vector<Answer> answers(const std::string& out) {
  std::vector<Answer> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    v.push_back({std::stoi(line.substr(0, sp)), json::parse(line.substr(sp + 1))});
  }
  return v;
}

bool haveCommand(const char* name) { return test::run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}).status == 0; }

// A copy of the probe and its library inside the fixture tree: the build may
// lie in a folder other users cannot enter (a checkout under /root), and
// nobody must still be able to run it. The probe finds the library beside it
// through its $ORIGIN/../lib search path.
fs::path probeCopyIn(const FixtureTree& t) {
  const fs::path bin = t.at("/opt/probe/bin"), lib = t.at("/opt/probe/lib");
  fs::create_directories(bin);
  fs::create_directories(lib);
  for (const auto& d : {t.at("/opt"), t.at("/opt/probe"), bin, lib}) fs::permissions(d, fs::perms(0755));
  const fs::path probe = bin / "zavo-posture-probe";
  fs::copy_file(kProbe, probe, fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(ZAVO_BINARY_DIR) / "lib/libzavo_posture_kit.so", lib / "libzavo_posture_kit.so",
                fs::copy_options::overwrite_existing);
  fs::permissions(probe, fs::perms(0755));
  fs::permissions(lib / "libzavo_posture_kit.so", fs::perms(0644));
  return probe;
}

// The probe in a fresh network namespace after `nft -f rules`, as root or,
// with `asUser`, as nobody.
test::RunResult probeInNamespace(const FixtureTree& t, const std::string& rules, const std::vector<std::string>& requests,
                                 bool asUser = false) {
  t.write("/rules.nft", rules);
  const std::string probe = asUser ? probeCopyIn(t).string() : kProbe;
  std::vector<std::string> argv = {"unshare", "--net", "sh", "-c",
                                   std::string("nft -f \"$1\" && shift && exec ") +
                                       (asUser ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") + "\"$@\"",
                                   "sh", t.at("/rules.nft").string(), probe,
                                   "--catalog", test::shippedCatalogCopy(t.root()).string(), "--root", t.root().string()};
  argv.insert(argv.end(), requests.begin(), requests.end());
  return test::run(argv);
}

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !haveCommand("nft") || !haveCommand("unshare")) GTEST_SKIP() << "needs root, nft and unshare";
    tree.installed({{"nftables", "1.0.6-2+deb12u2"}, {"iptables", "1.8.9-2"}, {"ufw", "0.36.2-1"}});
  }
  FixtureTree tree;
};

const std::vector<std::string> kFirewallRequests = {
    R"({"input": {"method": 0, "category": 7}})", R"({"input": {"method": 1007, "signature": 701}})",
    R"({"input": {"method": 1007, "signature": 702}})", R"({"input": {"method": 1007, "signature": 703}})"};

TEST_F(Firewall, RulesetTable) {
  const std::string ufwChains =
      "table ip filter {\n chain ufw-user-input { tcp dport 22 accept; }\n"
      " chain INPUT { type filter hook input priority 0; policy drop; jump ufw-user-input; }\n}\n";
  struct Row {
    const char* name;
    std::string rules;
    const char* ufwConf;
    bool nftables, iptables, ufw;
  } rows[] = {
      {"inet input policy drop", "table inet t {\n chain in { type filter hook input priority 0; policy drop; }\n}\n", nullptr,
       true, false, false},
      {"empty", "flush ruleset\n", nullptr, false, false, false},
      {"accept, jump to reject",
       "table inet t {\n chain deny { reject; }\n chain in { type filter hook input priority 0; policy accept; "
       "ip saddr 198.18.0.0/15 jump deny; }\n}\n",
       nullptr, true, false, false},
      {"only accept rules",
       "table inet t {\n chain in { type filter hook input priority 0; policy accept; tcp dport 22 accept; accept; }\n}\n",
       nullptr, false, false, false},
      {"ufw chains, enabled", ufwChains, "ENABLED=yes\nLOGLEVEL=low\n", true, true, true},
      {"ufw chains, disabled", ufwChains, "ENABLED=no\n", true, true, false},
  };
  for (const auto& r : rows) {
    if (r.ufwConf) tree.write("/etc/ufw/ufw.conf", r.ufwConf);
    else tree.remove("/etc/ufw/ufw.conf");
    auto res = probeInNamespace(tree, r.rules, kFirewallRequests);
    ASSERT_EQ(res.status, 0) << r.name << ": " << res.out;
    auto a = answers(res.out);
    ASSERT_EQ(a.size(), 4u) << r.name;
    EXPECT_EQ(a[0].body["result"]["detected_products"].size(), 3u) << r.name;
    EXPECT_EQ(a[1].body["result"]["enabled"], r.nftables) << r.name;
    EXPECT_EQ(a[2].body["result"]["enabled"], r.iptables) << r.name;
    EXPECT_EQ(a[3].body["result"]["enabled"], r.ufw) << r.name;
  }
}

TEST_F(Firewall, FirewalldNeedsItsProcessAndItsTable) {
  tree.installed({{"firewalld", "1.3.3-1"}});
  const std::string table = "table inet firewalld {\n chain filter_INPUT { type filter hook input priority 10; policy accept; reject; }\n}\n";
  const std::vector<std::string> req = {R"({"input": {"method": 1007, "signature": 704}})",
                                        R"({"input": {"method": 101, "signature": 704}})"};
  struct Row {
    const char* name;
    bool process;
    std::string rules;
    bool enabled, running;
  } rows[] = {{"process and table", true, table, true, true},
              {"table without its process", false, table, false, false},
              {"process without its table", true, "flush ruleset\n", false, true}};
  for (const auto& r : rows) {
    tree.remove("/proc/900");
    // An interpreted daemon: the exe is the interpreter, the script its first argument.
    if (r.process) tree.process(900, "/usr/bin/python3.11", "/usr/sbin/firewalld");
    auto res = probeInNamespace(tree, r.rules, req);
    ASSERT_EQ(res.status, 0) << r.name << ": " << res.out;
    auto a = answers(res.out);
    ASSERT_EQ(a.size(), 2u) << r.name;
    EXPECT_EQ(a[0].body["result"]["enabled"], r.enabled) << r.name;
    EXPECT_EQ(a[1].body["result"]["running"], r.running) << r.name;
  }
}

TEST_F(Firewall, RefusedListingIsAFailureNeverFalse) {
  if (!haveCommand("setpriv")) GTEST_SKIP() << "needs setpriv";
  auto res = probeInNamespace(tree, "flush ruleset\n", kFirewallRequests, true);
  EXPECT_EQ(res.status, 1) << res.out;
  auto a = answers(res.out);
  ASSERT_EQ(a.size(), 4u) << res.out;
  for (const auto& x : a) {
    EXPECT_EQ(x.code, -10) << x.body;
    EXPECT_FALSE(x.body.contains("result"));
  }
}

TEST(Library, ExportsOnlyTheFourCalls) {
  if (!haveCommand("nm")) GTEST_SKIP() << "needs nm";
  auto res = test::run({"nm", "-D", "--defined-only", std::string(ZAVO_BINARY_DIR) + "/lib/libzavo_posture_kit.so"});
  ASSERT_EQ(res.status, 0);
  std::vector<std::string> exported;
  std::istringstream in(res.out);
  std::string addr, kind, name;
  while (in >> addr >> kind >> name)
    if (kind != "w" && kind != "v" && kind != "W" && kind != "V") exported.push_back(name);
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(exported, (std::vector<std::string>{"zavo_posture_kit_free", "zavo_posture_kit_invoke", "zavo_posture_kit_setup",
                                                "zavo_posture_kit_teardown"}));
}

TEST(Probe, UsageAndSetupFailure) {
  EXPECT_EQ(test::run({kProbe, "--help"}).status, 0);
  EXPECT_EQ(test::run({kProbe}).status, 64);
  EXPECT_EQ(test::run({kProbe, "--catalog", "/nonexistent/catalog.json", R"({"input": {}})"}).status, 2);
}

TEST(ThisMachine, DiskEncryptionAnswersWithoutFailing) {
  FixtureTree t;  // only for the catalog copy: the detectors read the real system
  auto res = test::run({kProbe, "--catalog", test::shippedCatalogCopy(t.root()).string(),
                        R"({"input": {"method": 0, "category": 3}})", R"({"input": {"method": 1009, "signature": 301}})"});
  ASSERT_EQ(res.status, 0) << res.out;
  auto a = answers(res.out);
  ASSERT_EQ(a.size(), 2u);
  bool anyCrypt = false;
  for (const auto& e : fs::directory_iterator("/sys/class/block")) {
    std::ifstream u(e.path() / "dm/uuid");
    std::string s;
    if (u >> s && s.rfind("CRYPT-", 0) == 0) anyCrypt = true;
  }
  bool cryptsetup = test::run({"dpkg-query", "-W", "-f=${Status}", "cryptsetup"}).out == "install ok installed" ||
                    fs::exists("/usr/sbin/cryptsetup");
  EXPECT_EQ(a[0].body["result"]["detected_products"].size(), (anyCrypt || cryptsetup) ? 1u : 0u);
  EXPECT_EQ(a[1].body["result"]["encryption_active"], anyCrypt);
  EXPECT_TRUE(a[1].body["result"]["locations"].is_array());
}

// A LUKS volume on a loop device, found through the real device-mapper tree.
TEST(ThisMachine, LuksLoopDevice) {
  if (!fs::exists("/dev/mapper/control")) GTEST_SKIP() << "no device-mapper on this machine";
  if (::geteuid() != 0 || !haveCommand("cryptsetup") || !haveCommand("losetup") || !haveCommand("mkfs.ext4"))
    GTEST_SKIP() << "needs root, cryptsetup, losetup and mkfs.ext4";
  FixtureTree t;
  std::string name = "zavo-posture-" + std::to_string(::getpid());
  std::string script =
      "set -e; img=\"$1\"; name=\"$2\"; probe=\"$3\"; catalog=\"$4\"; mnt=\"$5\"\n"
      "truncate -s 40M \"$img\"; printf secret > \"$img.key\"\n"
      "cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 \"$img\" \"$img.key\"\n"
      "cryptsetup open --key-file \"$img.key\" \"$img\" \"$name\"\n"
      "trap 'umount \"$mnt\" 2>/dev/null; cryptsetup close \"$name\"' EXIT\n"
      "mkfs.ext4 -q \"/dev/mapper/$name\"; mkdir -p \"$mnt\"\n"
      "unshare -m sh -c 'mount \"/dev/mapper/$1\" \"$2\" && exec \"$3\" --catalog \"$4\" "
      "\"{\\\"input\\\": {\\\"method\\\": 1009, \\\"signature\\\": 301}}\"' sh \"$name\" \"$mnt\" \"$probe\" \"$catalog\"\n";
  auto res = test::run({"sh", "-c", script, "sh", t.at("/luks.img").string(), name, kProbe,
                        test::shippedCatalogCopy(t.root()).string(), t.at("/mnt").string()});
  ASSERT_EQ(res.status, 0) << res.out;
  auto a = answers(res.out);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].body["result"]["encryption_active"], true);
  bool found = false;
  for (const auto& l : a[0].body["result"]["locations"])
    if (l["path"] == t.at("/mnt").string()) found = l["state"] == "encrypted";
  EXPECT_TRUE(found) << a[0].body;
}

// clamd on a private configuration whose database is one custom signature.
class ClamAv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/clamd")) GTEST_SKIP() << "needs root and clamav-daemon";
    auto v = test::run({"dpkg-query", "-W", "-f=${Version}", "clamav-daemon"});
    if (v.status != 0) GTEST_SKIP() << "clamav-daemon is not a dpkg package here";
    version = v.out;
    // The "stopped" half means nothing while the machine runs a clamd of its own.
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == "/usr/sbin/clamd") GTEST_SKIP() << "a clamd already runs here";
    }
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<Answer> probe() {
    auto res = test::run({kProbe, "--catalog", test::shippedCatalogCopy(tree.root()).string(),
                          R"({"input": {"method": 0, "category": 5}})", R"({"input": {"method": 100, "signature": 501}})",
                          R"({"input": {"method": 101, "signature": 501}})",
                          R"({"input": {"method": 1000, "signature": 501, "skip_connection_check": true}})"});
    EXPECT_EQ(res.status, 0) << res.out;
    return answers(res.out);
  }
  FixtureTree tree;
  std::string version;
  pid_t pid = -1;
};

TEST_F(ClamAv, RunningFollowsTheDaemon) {
  fs::path dir = tree.at("/clamd");
  fs::create_directories(dir / "db");
  std::ofstream(dir / "db/custom.ndb") << "Zavo.Test.Signature:0:*:7a61766f2d706f7374757265\n";
  std::ofstream(dir / "clamd.conf") << "Foreground yes\nLocalSocket " << (dir / "clamd.sock").string()
                                    << "\nDatabaseDirectory " << (dir / "db").string()
                                    << "\nLogSyslog no\nLogFile " << (dir / "clamd.log").string()
                                    << "\nBytecode no\nOfficialDatabaseOnly no\n";
  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE), 0);
  std::string conf = "--config-file=" + (dir / "clamd.conf").string();
  char* argv[] = {const_cast<char*>("/usr/sbin/clamd"), conf.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "clamd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&pid, "/usr/sbin/clamd", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  // Ready once it has loaded its database and made its socket.
  bool ready = false;
  while (!ready) {
    pollfd p{in, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "clamd made no socket within 60 s";
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (char* q = buf; q < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(q);
      if (e->len && std::string(e->name) == "clamd.sock") ready = true;
      q += sizeof(inotify_event) + e->len;
    }
  }
  ::close(in);

  auto a = probe();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(a[0].body["result"]["detected_products"].size(), 1u);
  EXPECT_EQ(a[0].body["result"]["detected_products"][0]["product"]["name"], "ClamAV");
  EXPECT_EQ(a[1].body["result"]["version"], version);
  EXPECT_EQ(a[2].body["result"]["running"], true);
  EXPECT_EQ(a[3].body["result"]["enabled"], false);  // no clamonacc

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  a = probe();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].body["result"]["detected_products"].size(), 1u);
  EXPECT_EQ(a[2].body["result"]["running"], false);
}

}  // namespace
}  // namespace zavo::posture::kit
