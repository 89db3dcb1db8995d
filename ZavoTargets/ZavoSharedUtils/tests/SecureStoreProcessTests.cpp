#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/xpc/testing/test_support.hpp>

#include "ZavoSharedUtils/SecureStoreHelper.hpp"
#include "ZavoSharedUtils/ZVSecureStore.hpp"
#include "SecureStoreTestSupport.hpp"

// Stores shared between processes: each test runs other processes on the
// same store (cross-process races are outside what ThreadSanitizer sees).

using namespace zavo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = ZVSecureStore::ChangePhase;
using namespace zavo::secure_store_testing;

namespace {



}  // namespace

// ---- Other processes --------------------------------------------------------

namespace {

fs::path builtProgram(const char* name) { return fs::path(ZAVO_BINARY_DIR) / "bin" / name; }

// xpctest::Child keeps its stdin to itself; this one talks through /proc.
struct Peer {
  std::unique_ptr<xpctest::Child> child;
  int in = -1;
  explicit Peer(const fs::path& program) {
    child = std::make_unique<xpctest::Child>(std::vector<std::string>{program.string()});
    in = ::open(("/proc/" + std::to_string(child->pid()) + "/fd/0").c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~Peer() {
    if (in >= 0) ::close(in);
  }
  std::string ask(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    const std::string text = line + "\n";
    if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<write failed>";
    return child->readLine(timeout).value_or("<no answer>");
  }
};

}  // namespace

// The half-second target is a speed figure; here the waits are bounded
// generously so a loaded machine cannot fail the behaviour test.
TEST_F(SecureStoreTest, AnotherProcessSeesEachChange) {
  auto store = ZVSecureStore::create("shared.between", ZVSecureStore::Scope::userScope);
  ASSERT_TRUE(store->isWatching());
  store->setObject(plist::Value("a"), "same");
  Peer other(builtProgram("SecureStoreTestClient"));
  ASSERT_EQ(other.ask("open 0 shared.between"), "ok");

  // This process writes; the other sees it.
  store->setObject(plist::Value("hello"), "greeting");
  EXPECT_EQ(other.ask("waitfor greeting \"hello\" 10000"), "seen");

  // The other writes; this one gets change messages only for that key.
  Recorder rec;
  rec.watch(*store, {"same", "counter"});
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  auto sub = store->addObserver("counter", [&](Phase p, const std::string&) {
    if (p != Phase::didChange) return;
    std::lock_guard lk(mu);
    seen = true;
    cv.notify_all();
  });
  ASSERT_EQ(other.ask("set counter 7"), "ok");
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return seen; }));
  }
  EXPECT_EQ(store->integerForKey("counter"), 7);
  const std::vector<std::pair<Phase, std::string>> expected{{Phase::willChange, "counter"},
                                                            {Phase::didChange, "counter"}};
  EXPECT_EQ(rec.take(), expected);
}

TEST_F(SecureStoreTest, TwoWritersOfDifferentKeysLoseNothing) {
  Peer a(builtProgram("SecureStoreTestClient"));
  Peer b(builtProgram("SecureStoreTestClient"));
  ASSERT_EQ(a.ask("open 0 race"), "ok");
  ASSERT_EQ(b.ask("open 0 race"), "ok");
  // Both start at once; each answers when its 1,000 writes are done.
  const std::string burstA = "burst a 1000\n", burstB = "burst b 1000\n";
  ASSERT_EQ(::write(a.in, burstA.data(), burstA.size()), static_cast<ssize_t>(burstA.size()));
  ASSERT_EQ(::write(b.in, burstB.data(), burstB.size()), static_cast<ssize_t>(burstB.size()));
  EXPECT_EQ(a.child->readLine(120s), "ok");
  EXPECT_EQ(b.child->readLine(120s), "ok");

  auto store = ZVSecureStore::create("race", ZVSecureStore::Scope::userScope);
  const auto all = store->dictionaryRepresentation();
  EXPECT_EQ(all.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(store->integerForKey("a" + std::to_string(i)), i);
    EXPECT_EQ(store->integerForKey("b" + std::to_string(i)), i);
  }
}

// ---- System scope through the helper -----------------------------------------

TEST(SecureStoreSystemScope, ThroughTheHelperService) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper service runs as root: run as root";
  // Both processes are installed programs of a test installation, as the
  // service and its clients check each other.
  xpctest::InstalledPeer install;
  for (const char* name : {"SecureStoreHelperStandIn", "SecureStoreTestClient"}) {
    const fs::path to = paths::programBinDir() / name;
    fs::copy_file(builtProgram(name), to);
    fs::permissions(to, fs::perms(0755), fs::perm_options::replace);
  }
  xpctest::Child helper({(paths::programBinDir() / "SecureStoreHelperStandIn").string()});
  ASSERT_EQ(helper.readLine(), "ready");

  Peer first(paths::programBinDir() / "SecureStoreTestClient");
  Peer second(paths::programBinDir() / "SecureStoreTestClient");
  ASSERT_EQ(first.ask("open 2 com.zavonetworks.system"), "ok");
  ASSERT_EQ(second.ask("open 2 com.zavonetworks.system"), "ok");
  EXPECT_EQ(first.ask("set token {\"$data\":\"AAEC\"}"), "ok");
  EXPECT_EQ(second.ask("set other 5"), "ok");
  EXPECT_EQ(second.ask("get token"), "{\"$data\":\"AAEC\"}");
  EXPECT_EQ(first.ask("waitfor other 5 2000"), "seen");
  EXPECT_EQ(first.ask("open 2 ../escape"), "error invalid secure store domain");

  const fs::path file = SecureStoreHelper::systemDirectory() / "com.zavonetworks.system.plist";
  EXPECT_EQ(modeOf(file), 0600u);
  auto onDisk = plist::Value::fromJSON(readText(file));
  EXPECT_EQ(onDisk.asDictionary()->size(), 2u);

}
