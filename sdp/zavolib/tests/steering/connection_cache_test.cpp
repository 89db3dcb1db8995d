// Connection cache: file format, validity, failures, office-mode updater
// thread and crash safety of the file, with real files in temporary folders
// and a fake clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture_support.hpp"
#include "steering/connection_cache.hpp"
#include "base/zavo_context.hpp"

using namespace zavo::zavolib;
namespace fs = std::filesystem;

namespace {


std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

constexpr int64_t kT0 = 1700000000;  // seconds

class ConnCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavo_conncache_XXXXXX";
    dir_ = mkdtemp(tmpl);
    captureLibraryLog();
    set_file_log_level(0);
    zavo_log_ConnectionCache.level = 0;
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    fs::remove_all(dir_);
  }

  std::shared_ptr<ConnectionCacheManager> make(bool enabled = true, uint32_t validity = 604800) {
    ConnectionCacheManager::Options o;
    o.workFolder = dir_.string();
    o.enabled = enabled;
    o.validitySec = validity;
    o.accountId = 77;
    o.clock = [this] { return nowUs.load(); };
    o.fetchOfficeConfig = fetch;
    o.telemetry = [this](const ConnectionCacheReport& r) {
      std::lock_guard l(reportsMu);
      reports.push_back(r);
      reportsCv.notify_all();
    };
    o.subscribe = subscribe;
    return ConnectionCacheManager::create(std::move(o));
  }
  fs::path file() const { return dir_ / "environments_info.json"; }
  bool waitReports(size_t n) {
    std::unique_lock l(reportsMu);
    return reportsCv.wait_for(l, std::chrono::seconds(10), [&] { return reports.size() >= n; });
  }

  fs::path dir_;
  std::atomic<int64_t> nowUs{kT0 * 1000000};
  ConnectionCacheManager::OfficeConfigFetcher fetch;
  ConnectionCacheManager::Subscribe subscribe;
  std::mutex reportsMu;
  std::condition_variable reportsCv;
  std::vector<ConnectionCacheReport> reports;
};

TEST_F(ConnCache, FileIsIndentedWithSortedKeys) {
  auto m = make();
  EXPECT_FALSE(m->load("office-wifi"));
  EXPECT_TRUE(logged("Connection cache file doesn't exist. path=" + file().string()));
  m->data().setOfficeInfo("office-wifi", office_info{true, false, true, 4000000000u, 0x0100A8C0u, 7});
  m->data().setBool("office-wifi", "maybe_in_captive_portal", false);
  m->data().setString("office-wifi", "captive_portal_url", std::string("http://198.18.0.5/probe"));
  m->saveGeoInfo({{"loc", "52.520,13.405"}, {"country", "DE"}});
  m->update();
  const std::string golden = R"({
    "office-wifi": {
        "captive_portal_url": "http://198.18.0.5/probe",
        "connection_timestamp": 1700000000,
        "geoinfo": {
            "country": "DE",
            "loc": "52.520,13.405"
        },
        "maybe_in_captive_portal": false,
        "office_info": {
            "account_id": 4000000000,
            "api_ip_private": true,
            "behind_edgelet": true,
            "gw_alt_ip": 7,
            "gw_ip": 16820416,
            "in_office_mode": false,
            "tunnelless_office_mode_enabled": false
        }
    }
})";
  EXPECT_EQ(readFile(file()), golden);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));

  // A second manager reads everything back.
  auto again = make();
  EXPECT_TRUE(again->load("office-wifi"));
  EXPECT_EQ(again->data().getOfficeInfo("office-wifi"), (office_info{true, false, true, 4000000000u, 0x0100A8C0u, 7}));
  EXPECT_EQ(again->loadGeoInfo()->at("country"), "DE");
  EXPECT_EQ(again->data().getString("office-wifi", "captive_portal_url"), "http://198.18.0.5/probe");
  EXPECT_TRUE(again->report().known_network);
  EXPECT_TRUE(again->report().data_is_up_to_date);
}

TEST_F(ConnCache, UnusableFilesGiveNoData) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {{"[]", "Error parsing serialized connection cache data: expected object"},
                        {"42", "Error parsing serialized connection cache data: expected object"},
                        {"{\"a\": ", "An exception was thrown while reading cache file. error="},
                        {"", "Cache is empty."}};
  for (const Case& c : cases) {
    writeFile(file(), c.text);
    auto m = make();
    EXPECT_FALSE(m->load("net")) << c.text;
    EXPECT_TRUE(logged(c.line)) << c.text;
  }
  // Oversized files are refused before they are read.
  {
    std::ofstream out(file());
    out << "{\"net\": {\"x\": \"" << std::string(ConnectionCacheManager::kMaxFileSize, 'a') << "\"}}";
  }
  EXPECT_FALSE(make()->load("net"));
  EXPECT_TRUE(logged("Connection cache file is too large"));
}

TEST_F(ConnCache, EntryAtTheValidityPeriodIsKeptOneSecondOlderIsDropped) {
  {
    auto m = make(true, 600);
    m->load("home");
    m->update();  // timestamp kT0
  }
  nowUs = (kT0 + 600) * 1000000 + 999999;  // age 600.99 s truncates to 600
  auto kept = make(true, 600);
  EXPECT_TRUE(kept->load("home"));
  EXPECT_TRUE(logged("Cache data is up to date."));

  nowUs = (kT0 + 601) * 1000000;
  auto dropped = make(true, 600);
  EXPECT_FALSE(dropped->load("home"));
  EXPECT_TRUE(logged("Cache is not up to date - clear data."));
  EXPECT_FALSE(dropped->data().contains("home"));
  EXPECT_TRUE(dropped->report().known_network);
  EXPECT_FALSE(dropped->report().data_is_up_to_date);
  // The file keeps the entry until the next write.
  EXPECT_NE(readFile(file()).find("home"), std::string::npos);
}

TEST_F(ConnCache, ValuesAreReadByTypeAndRange) {
  writeFile(file(), R"({"n": {"connection_timestamp": 1700000000.9,
    "office_info": {"behind_edgelet": true, "in_office_mode": true, "api_ip_private": false,
                    "account_id": true, "gw_ip": 5.7, "gw_alt_ip": 4294967295},
    "maybe_in_office_mode": 1, "captive_portal_url": 5},
   "short": {"office_info": {"behind_edgelet": true, "in_office_mode": true, "api_ip_private": false,
                             "account_id": 1, "gw_ip": 2}},
   "wide": {"connection_timestamp": 4294967296, "office_info": {"behind_edgelet": true, "in_office_mode": true,
            "api_ip_private": false, "account_id": -1, "gw_ip": 2, "gw_alt_ip": 3}},
   "odd": 7})");
  auto m = make();
  ASSERT_TRUE(m->load("n"));
  EXPECT_EQ(m->data().getUint32("n", "connection_timestamp"), 1700000000u);
  EXPECT_EQ(m->data().getOfficeInfo("n"), (office_info{true, true, false, 1, 5, 4294967295u}));
  EXPECT_EQ(m->data().getBool("n", "maybe_in_office_mode"), std::nullopt);  // a number is not a bool
  EXPECT_EQ(m->data().getString("n", "captive_portal_url"), std::nullopt);
  EXPECT_EQ(m->data().getOfficeInfo("short"), std::nullopt);  // gw_alt_ip missing
  EXPECT_EQ(m->data().getUint32("wide", "connection_timestamp"), std::nullopt);
  EXPECT_EQ(m->data().getOfficeInfo("wide"), std::nullopt);
  EXPECT_EQ(m->data().getBool("odd", "x"), std::nullopt);
  EXPECT_EQ(m->data().getBool("", "x"), std::nullopt);
  EXPECT_TRUE(logged("Cache is not initialized or no match network in cache"));
  m->data().setBool("", "x", true);
  EXPECT_TRUE(logged("Cache is not initialized!"));
  // An entry without a timestamp is as old as the epoch.
  auto noStamp = make();
  EXPECT_FALSE(noStamp->load("short"));
}

TEST_F(ConnCache, FailedTunnelLeavesOnlyATimestampAndDistrustsTheCache) {
  auto m = make();
  m->load("cafe");
  m->data().setBool("cafe", "maybe_in_captive_portal", true);
  m->update();
  nowUs += 5000000;
  m->onTunnelCreationFailed();
  EXPECT_TRUE(m->tunnelCreationFailed);
  const auto doc = nlohmann::json::parse(readFile(file()));
  EXPECT_EQ(doc, (nlohmann::json{{"cafe", {{"connection_timestamp", kT0 + 5}}}}));
}

TEST_F(ConnCache, DisabledOrUnloadedCacheStoresNothing) {
  auto m = make();
  EXPECT_FALSE(m->saveGeoInfo({{"country", "FR"}}));  // no network yet
  EXPECT_EQ(m->loadGeoInfo(), std::nullopt);
  EXPECT_FALSE(m->useForCaptivePortal());
  m->load("n");
  EXPECT_TRUE(m->useForCaptivePortal());
  m->useForCaptivePortalSetting = false;
  EXPECT_FALSE(m->useForCaptivePortal());
  m->setEnabled(false);
  m->update();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(logged("Connection cache is disabled - skip writing to file"));
}

TEST_F(ConnCache, PublishedOfficeConfigurationMarksMaybeInOffice) {
  std::function<void(const OfficeModeFacts&)> publish;
  subscribe = [&](std::function<void(const OfficeModeFacts&)> cb) {
    publish = std::move(cb);
    return std::make_shared<int>(0);
  };
  const OfficeModeFacts inside{true, false, 0x100000000ULL + 77, 3, false};
  struct Case {
    const char* name;
    OfficeModeFacts facts;
    uint32_t formation;
    bool cachedInOffice;
    bool expected;
  };
  OfficeModeFacts vpn = inside, otherAcc = inside, disabled = inside, outside = inside;
  vpn.is_vpn = true;
  otherAcc.account_id = 78;
  disabled.global_disable_office_mode = true;
  outside.is_internal = false;
  const Case cases[] = {{"inside", inside, 3, false, true},      {"vpn", vpn, 3, false, false},
                        {"account", otherAcc, 3, false, false},  {"formation", inside, 4, false, false},
                        {"disabled", disabled, 3, false, false}, {"outside", outside, 3, false, false},
                        {"already", inside, 3, true, false}};
  for (const Case& c : cases) {
    fs::remove(file());
    auto m = make();
    ASSERT_TRUE(publish);
    m->load("hq");
    m->formation = c.formation;
    if (c.cachedInOffice) m->data().setOfficeInfo("hq", office_info{true, true, true, 77, 1, 2});
    publish(c.facts);
    EXPECT_EQ(m->data().getBool("hq", "maybe_in_office_mode").value_or(false), c.expected) << c.name;
    publish = nullptr;
  }
}

TEST_F(ConnCache, UpdaterReportsTheOfficeCheckOrAnEmptyReport) {
  std::atomic<int> calls{0};
  fetch = [&](const std::atomic<bool>&) -> std::optional<OfficeModeFacts> {
    if (calls++ == 0) return std::nullopt;  // the first fetch fails
    return OfficeModeFacts{true, false, 77, 24, false};
  };
  auto m = make();
  m->load("hq");
  m->onTunnelCreationSucceed();
  ASSERT_TRUE(waitReports(1));
  m->onTunnelCreationSucceed();
  ASSERT_TRUE(waitReports(2));
  EXPECT_TRUE(m->shutdown(std::chrono::seconds(5)));
  std::lock_guard l(reportsMu);
  EXPECT_TRUE(reports[0].enabled);
  EXPECT_TRUE(reports[0].checks.empty());
  ASSERT_EQ(reports[1].checks.size(), 1u);
  EXPECT_EQ(reports[1].checks[0], (ConnCacheCheck{OFFICE_MODE_CHECK, REMOTE_USER, IN_OFFICE}));
  EXPECT_TRUE(reports[1].enabled);  // still set after the first hand-over
  EXPECT_EQ(m->data().getBool("hq", "maybe_in_office_mode"), true);
  EXPECT_NE(readFile(file()).find("maybe_in_office_mode"), std::string::npos);
}

TEST_F(ConnCache, ShutdownJoinsUpdatersWithinItsBound) {
  // A fetch that follows the stop flag ends and is joined.
  std::atomic<bool> entered{false};
  fetch = [&](const std::atomic<bool>& stop) -> std::optional<OfficeModeFacts> {
    entered = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return std::nullopt;
  };
  auto m = make();
  m->load("n");
  m->onTunnelCreationSucceed();
  while (!entered.load()) std::this_thread::yield();
  EXPECT_TRUE(m->shutdown(std::chrono::seconds(10)));
  m->onTunnelCreationSucceed();  // refused after shutdown
  ASSERT_TRUE(waitReports(1));
  std::lock_guard l(reportsMu);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ConnCache, ShutdownLeavesAStuckUpdaterBehindAfterItsBound) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  fetch = [&](const std::atomic<bool>&) -> std::optional<OfficeModeFacts> {
    entered = true;
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    return std::nullopt;
  };
  auto m = make();
  m->load("n");
  m->onTunnelCreationSucceed();
  while (!entered.load()) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->shutdown(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(logged("office-mode updater still running at shutdown"));
  m.reset();  // the updater keeps its own reference
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitReports(1));  // it finished on its own
}

// A child rewrites the file with a bigger text under a 64 KiB file-size
// limit, so that the write stops part-way: either the process is killed with
// SIGKILL at that point (a crash during the write), or the write fails (a
// full disk). Both must leave the old file whole.
TEST_F(ConnCache, InterruptedWriteLeavesTheOldFile) {
  auto m = make();
  m->load("net");
  m->data().setString("net", "captive_portal_url", std::string(1000, 'a'));
  m->update();
  const std::string old = readFile(file());
  for (const bool crash : {true, false}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (crash) {
        signal(SIGXFSZ, [](int) { kill(getpid(), SIGKILL); });
      } else {
        signal(SIGXFSZ, SIG_IGN);
      }
      rlimit lim{64 * 1024, 64 * 1024};
      setrlimit(RLIMIT_FSIZE, &lim);
      m->data().setString("net", "captive_portal_url", std::string(256 * 1024, 'b'));
      m->write();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (crash) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    EXPECT_EQ(readFile(file()), old) << (crash ? "SIGKILL" : "no room");
    EXPECT_TRUE(make()->load("net"));
  }
}

TEST_F(ConnCache, ContextCreatesItsCacheFromTheSettings) {
  const std::string folder = dir_.string();
  create_context_args args{};
  args.work_folder_path = folder.c_str();
  args.account_id = 9;
  callbacks cbs{};
  context* ctx = zavoCreateContext(&args, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(owner(ctx)->connectionCache);
  EXPECT_EQ(owner(ctx)->connectionCache->filePath(), file().string());
  zavo_context_load_connection_cache(ctx, "n");
  EXPECT_FALSE(zavo_context_used_cache_for_connection(ctx));  // disabled by default
  owner(ctx)->connectionCache->setEnabled(true);
  owner(ctx)->connectionCache->usedCacheForConnection = true;
  EXPECT_TRUE(zavo_context_used_cache_for_connection(ctx));
  zavo_context_reset_cache(ctx);
  EXPECT_FALSE(zavo_context_used_cache_for_connection(ctx));
  delete owner(ctx);
}

}  // namespace
