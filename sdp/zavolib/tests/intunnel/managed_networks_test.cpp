// Managed-network detection: configuration formats and change rules, checks
// run against dnsmasq and an HTTPS server on loopback and a real ping in a
// test namespace, the report, and check threads that outlive their manager.
#include "intunnel/managed_networks.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/process.hpp>

#include "dtls_cmd_v2.pb-c.h"
#include "support/https_test_server.hpp"
#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "support/tdt_channel_support.hpp"
#include "channel/tdt.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_timer.h"
#include "channel/worker_pipe.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavolib.h"

namespace fs = std::filesystem;
namespace paths = zavo::paths;
namespace testbed = zavo::testbed;
using namespace zavo::zavolib;
using zavo::test::HttpRequest;
using zavo::test::HttpResponse;
using zavo::test::HttpsTestServer;

namespace {

uint32_t hostOrder(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

std::vector<uint64_t> decodeIds(const std::vector<uint8_t>& bytes, uint64_t& revision) {
  auto* r = proto__dtls_cmd_v2__detected_networks_report__unpack(nullptr, bytes.size(), bytes.data());
  if (r == nullptr) return {};
  revision = r->has_revision ? r->revision : 0;
  std::vector<uint64_t> ids(r->detectednetworkids, r->detectednetworkids + r->n_detectednetworkids);
  proto__dtls_cmd_v2__detected_networks_report__free_unpacked(r, nullptr);
  return ids;
}

// ---- configuration formats ----

struct ParseCase {
  const char* name;
  std::string text;
  int result;
  bool legacy;
  bool alwaysOn;
  std::vector<DetectNetworksCheck> checks;
};

class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParse, ReadsAsExpected) {
  const ParseCase& c = GetParam();
  DetectNetworksConfig cfg;
  ASSERT_EQ(DetectNetworksConfig::parse(c.text, std::nullopt, cfg), c.result);
  if (c.result != 0) return;
  EXPECT_EQ(cfg.is_legacy, c.legacy);
  EXPECT_EQ(cfg.use_for_always_on, c.alwaysOn);
  EXPECT_EQ(cfg.checks, c.checks);
}

const uint32_t kTen = hostOrder("10.0.0.1");

INSTANTIATE_TEST_SUITE_P(
    Formats, ConfigParse,
    ::testing::Values(
        ParseCase{"CurrentAllKinds",
                  R"({"revision": 7, "use_for_always_on": true, "detected_network_check": [
                       {"id": 1, "dns": {"host_name": "a.corp", "expected_ip": 167772161}},
                       {"id": 2, "https_url": "intranet.corp/ok"},
                       {"id": 3, "ping": {"by_ip": 167772161}},
                       {"id": 4, "ping": {"by_host": "gw.corp"}}]})",
                  0, false, true,
                  {{1, 2, "a.corp", kTen}, {2, 1, "intranet.corp/ok", 0}, {3, 3, "", kTen}, {4, 3, "gw.corp", 0}}},
        // The first kind present wins; a ping with both pings the address; decimal texts count.
        ParseCase{"FirstKindWinsAndDecimalTexts",
                  R"({"revision": "18446744073709551615", "use_for_always_on": false, "detected_network_check": [
                       {"id": "9", "https_url": "x", "dns": {"host_name": "a", "expected_ip": "167772161"}},
                       {"id": 10, "ping": {"by_host": "h", "by_ip": "167772161"}}]})",
                  0, false, false, {{9, 2, "a", kTen}, {10, 3, "", kTen}}},
        ParseCase{"MissingAlwaysOn", R"({"revision": 1, "detected_network_check": []})", ERR_ARG, false, false, {}},
        ParseCase{"ListNotArray", R"({"revision": 1, "use_for_always_on": true, "detected_network_check": {}})",
                  ERR_ARG, false, false, {}},
        ParseCase{"CheckWithoutKind",
                  R"({"revision": 1, "use_for_always_on": true, "detected_network_check": [{"id": 1}]})", ERR_ARG,
                  false, false, {}},
        ParseCase{"PingWithoutTarget",
                  R"({"revision": 1, "use_for_always_on": true, "detected_network_check": [{"id": 1, "ping": {}}]})",
                  ERR_ARG, false, false, {}},
        ParseCase{"CheckWithoutId",
                  R"({"revision": 1, "use_for_always_on": true, "detected_network_check": [{"https_url": "a"}]})",
                  ERR_ARG, false, false, {}},
        ParseCase{"BadDecimalText",
                  R"({"revision": "12a", "use_for_always_on": true, "detected_network_check": []})", ERR_ARG, false,
                  false, {}},
        // An empty text is an empty, non-legacy list; empty containers are empty legacy lists.
        ParseCase{"EmptyText", "", 0, false, false, {}},
        ParseCase{"EmptyObject", "{}", 0, true, true, {}},
        ParseCase{"EmptyArray", "[]", 0, true, true, {}},
        ParseCase{"LegacyAllKinds",
                  R"({"ping": {"by_ip": [4294967297.9], "by_host": ["gw"]}, "dns": [{"host_name": "a", "expected_ip": 167772161}],
                      "https_url": ["u"]})",
                  0, true, true, {{0, 1, "u", 0}, {0, 2, "a", kTen}, {0, 3, "gw", 0}, {0, 3, "", 1}}},
        ParseCase{"LegacyUrlsNotArray", R"({"https_url": "u"})", ERR_ARG, false, false, {}},
        ParseCase{"LegacyPingNotObject", R"({"ping": []})", ERR_ARG, false, false, {}},
        ParseCase{"LegacyWrongElement", R"({"dns": [{"host_name": "a", "expected_ip": "1"}]})", ERR_ARG, false,
                  false, {}},
        ParseCase{"OtherJson", R"({"something": 1})", ERR_ARG, false, false, {}},
        ParseCase{"NotJson", "{revision", ERR_ARG, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManagedNetworksConfig, UpdateFollowsTheChangeRules) {
  DetectedNetworksManager m;
  bool changed = true;
  const std::string r5 =
      R"({"revision": 5, "use_for_always_on": true, "detected_network_check": [{"id": 1, "https_url": "a"}]})";
  EXPECT_EQ(m.updateConfiguration(r5, changed), 0);
  EXPECT_TRUE(changed);
  // Same revision: unchanged, whatever the checks say.
  EXPECT_EQ(m.updateConfiguration(
                R"({"revision": 5, "use_for_always_on": false, "detected_network_check": [{"id": 2, "https_url": "b"}]})",
                changed),
            0);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(m.currentConfig()->use_for_always_on);
  // A rejected text keeps the current configuration.
  EXPECT_EQ(m.updateConfiguration(R"({"revision": 6})", changed), ERR_ARG);
  EXPECT_FALSE(changed);
  EXPECT_EQ(m.currentConfig()->revision, 5u);

  // Legacy lists compare check by check, in order.
  EXPECT_EQ(m.updateConfiguration(R"({"https_url": ["a", "b"]})", changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(m.updateConfiguration(R"({"https_url": ["a", "b"]})", changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_EQ(m.updateConfiguration(R"({"https_url": ["b", "a"]})", changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(m.currentConfig()->checks[0].target, "b");
}

TEST(ManagedNetworksConfig, DetectionWithoutConfigurationOrChecks) {
  DetectedNetworksManager m;
  bool trusted = true, report = true;
  EXPECT_EQ(m.detectNetworks(nullptr, std::shared_ptr<IPlatformServicesAPI>{}, trusted, report), ERR_INTERNAL);
  EXPECT_TRUE(trusted);  // left as the caller set them
  bool changed = false;
  ASSERT_EQ(m.updateConfiguration(R"({"revision": 3, "use_for_always_on": true, "detected_network_check": []})",
                                  changed),
            0);
  EXPECT_EQ(m.detectNetworks(nullptr, std::shared_ptr<IPlatformServicesAPI>{}, trusted, report), 0);
  EXPECT_FALSE(trusted);
  EXPECT_FALSE(report);
  EXPECT_EQ(m.lastReportRevision(), 0u);
}

// ---- checks against real services ----

// Where the host's ping runs. A legacy run returns while its other checks go
// on, so a straggler may ping after its test ended: it holds the namespace.
std::mutex g_pingNsMutex;
std::shared_ptr<const testbed::Netns> g_pingNs;

std::shared_ptr<const testbed::Netns> pingNamespace() {
  std::lock_guard lock(g_pingNsMutex);
  return g_pingNs;
}

// The host's ping: a real ICMP echo from the test's namespace.
bool hostPing(const char* /*source*/, uint32_t target, bool /*flag*/) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = target;
  inet_ntop(AF_INET, &a, text, sizeof text);
  const auto ns = pingNamespace();
  return ns != nullptr && ns->run({"ping", "-n", "-q", "-c", "1", "-W", "5", text}).exitCode == 0;
}

class ManagedNetworksNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveRoot()) GTEST_SKIP() << testbed::skipReason();
    zavo_curl_init_for_test();
    dir = root.path();
    server = std::make_unique<HttpsTestServer>(dir / "ca.pem", [this](const HttpRequest& r) { return handle(r); });
    paths::ensureDirectory(paths::configDir());
    const fs::path cfg = paths::configDir() / "zavolib.json";
    std::ofstream(cfg) << "{\"https_ca_file\": \"" << (dir / "ca.pem").string() << "\"}";
    chmod(cfg.c_str(), 0600);
    reloadDeploymentConfig();

    port = freeUdpPort();
    dns = testbed::BackgroundProcess(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
         "--listen-address=127.0.0.1", "--port=" + std::to_string(port), "--user=root",
         "--pid-file=" + (dir / "dnsmasq.pid").string(), "--address=/office.corp.test/10.0.0.1",
         "--address=/gw.corp.test/127.0.0.1", "--log-queries", "--log-facility=-"},
        (dir / "dnsmasq.log").string());
    const bool up = testbed::waitFor([&] {
      return testbed::run({"ss", "-lun"}).output.find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
    });
    if (!up) GTEST_SKIP() << "dnsmasq did not start: " << dns.log();
    servers = "127.0.0.1:" + std::to_string(port);

    ns = std::make_shared<testbed::Netns>("ping");
    {
      std::lock_guard lock(g_pingNsMutex);
      g_pingNs = ns;
    }
    platform_services ps{};
    ps.ping_ip = hostPing;
    hostServices = std::make_shared<ApplePlatformServicesAPI>(ps);
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_pingNsMutex);
      g_pingNs.reset();
    }
    server.reset();
    fs::remove(paths::configDir() / "zavolib.json");
    reloadDeploymentConfig();
  }
  static void zavo_curl_init_for_test() { curl_global_init(CURL_GLOBAL_ALL); }
  static uint16_t freeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  HttpResponse handle(const HttpRequest& r) {
    requests.fetch_add(1);
    if (r.target == "/ok") return {200, {}, "ok", {}};
    return {404, {}, "", {}};
  }
  std::string httpsBase() const {
    const std::string u = server->url("/ok");
    return u.substr(0, u.size() - 3);  // "https://127.0.0.1:<port>"
  }

  paths::ScopedTestRoot root;
  fs::path dir;
  std::unique_ptr<HttpsTestServer> server;
  std::atomic<int> requests{0};
  uint16_t port = 0;
  std::string servers;
  testbed::BackgroundProcess dns;
  std::shared_ptr<testbed::Netns> ns;
  std::shared_ptr<IPlatformServicesAPI> hostServices;
};

// Every kind of check, passing and failing, through the library's HTTPS
// client, its DNS client and the host's ping; the report names the passes.
TEST_F(ManagedNetworksNet, RunsEveryCheckAndReportsThePasses) {
  // HTTPS through the library, pings through the host.
  struct Mixed final : IPlatformServicesAPI {
    GeneralPlatformServicesAPI general;
    std::shared_ptr<IPlatformServicesAPI> host;
    bool perform_https(const std::string& u, int t, int a, int c, const std::string& s) override {
      return general.perform_https(u, t, a, c, s);
    }
    int perform_ping_ip(const std::string& s, uint32_t t, bool f) override { return host->perform_ping_ip(s, t, f); }
    int perform_ping_host_name(const std::string& s, const std::vector<std::string>& d, const HostResolver& r,
                               const std::string& h) override {
      return host->perform_ping_host_name(s, d, r, h);
    }
  };
  auto mixed = std::make_shared<Mixed>();
  mixed->host = hostServices;
  DetectedNetworksManager m(mixed);
  const std::string base = httpsBase();
  const std::string noScheme = base.substr(std::string("https://").size()) + "/ok";
  const std::string config = R"({"revision": 11, "use_for_always_on": true, "detected_network_check": [
      {"id": 1, "dns": {"host_name": "office.corp.test", "expected_ip": 167772161}},
      {"id": 2, "dns": {"host_name": "office.corp.test", "expected_ip": 167772162}},
      {"id": 3, "https_url": ")" + base + R"(/ok"},
      {"id": 4, "https_url": ")" + noScheme + R"("},
      {"id": 5, "https_url": ")" + base + R"(/missing"},
      {"id": 6, "https_url": "http://127.0.0.1:1/ok"},
      {"id": 7, "ping": {"by_ip": 2130706433}},
      {"id": 8, "ping": {"by_ip": "3323068425"}},
      {"id": 9, "ping": {"by_host": "gw.corp.test"}}]})";
  bool changed = false;
  ASSERT_EQ(m.updateConfiguration(config, changed), 0);
  const managed_networks_query_args_t q{0, servers.c_str()};
  bool trusted = false, report = false;
  ASSERT_EQ(m.detectNetworks(&q, std::shared_ptr<IPlatformServicesAPI>{}, trusted, report), 0);
  EXPECT_TRUE(trusted);
  EXPECT_TRUE(report);
  std::vector<uint64_t> ids = m.lastDetectedIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 4, 7, 9}));
  EXPECT_EQ(requests.load(), 3);  // the http:// check never reached anything
  uint64_t revision = 0;
  std::vector<uint64_t> reported = decodeIds(m.reportBytes(), revision);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(revision, 11u);
  EXPECT_EQ(reported, ids);
  EXPECT_NE(dns.log().find("office.corp.test"), std::string::npos);
}

// Not used for always-on: never trusted, but the passes are still reported.
// A legacy run clears the report.
TEST_F(ManagedNetworksNet, AlwaysOnFlagAndLegacyRuns) {
  DetectedNetworksManager m(hostServices);
  bool changed = false;
  ASSERT_EQ(m.updateConfiguration(R"({"revision": 2, "use_for_always_on": false, "detected_network_check": [
      {"id": 42, "ping": {"by_ip": 2130706433}}]})",
                                  changed),
            0);
  bool trusted = true, report = false;
  ASSERT_EQ(m.detectNetworks(nullptr, std::shared_ptr<IPlatformServicesAPI>{}, trusted, report), 0);
  EXPECT_FALSE(trusted);
  EXPECT_TRUE(report);
  EXPECT_EQ(m.lastDetectedIds(), std::vector<uint64_t>{42});

  ASSERT_EQ(m.updateConfiguration(R"({"ping": {"by_ip": [3323068425, 2130706433]}})", changed), 0);
  ASSERT_EQ(m.detectNetworks(nullptr, std::shared_ptr<IPlatformServicesAPI>{}, trusted, report), 0);
  EXPECT_TRUE(trusted);
  EXPECT_FALSE(report);
  EXPECT_EQ(m.lastReportRevision(), 0u);
  EXPECT_TRUE(m.reportBytes().empty());
}

// ---- threads that outlive their run and their manager ----

// Host services whose HTTPS test waits until the test lets it go.
struct GatedServices final : IPlatformServicesAPI {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  bool perform_https(const std::string& url, int, int, int, const std::string&) override {
    if (url.find("fast") != std::string::npos) return true;
    std::unique_lock lk(m);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return true;
  }
  int perform_ping_ip(const std::string&, uint32_t, bool) override { return 12; }
  // Waits like the slow HTTPS checks, then resolves through the manager's DNS
  // client (answered from the hosts file): a straggler that still uses it.
  int perform_ping_host_name(const std::string& source, const std::vector<std::string>&,
                             const HostResolver& resolver, const std::string&) override {
    {
      std::unique_lock lk(m);
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    }
    std::vector<uint32_t> out;
    resolved = resolver(source, {}, "localhost", out) && !out.empty();
    return 12;
  }
  std::atomic<bool> resolved{false};
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered >= n; });
  }
};

TEST(ManagedNetworksThreads, LegacyRunReturnsAtTheFirstPassAndChecksOutliveTheManager) {
  auto gated = std::make_shared<GatedServices>();
  auto m = std::make_unique<DetectedNetworksManager>(gated);
  bool changed = false;
  ASSERT_EQ(m->updateConfiguration(R"({"https_url": ["slow-a.corp", "fast.corp"], "ping": {"by_host": ["gw.corp"]}})",
                                   changed),
            0);
  bool trusted = false, report = true;
  ASSERT_EQ(m->detectNetworks(nullptr, std::shared_ptr<IPlatformServicesAPI>{}, trusted, report), 0);
  EXPECT_TRUE(trusted);
  EXPECT_FALSE(report);
  ASSERT_TRUE(gated->waitEntered(2));  // the slow HTTPS check and the ping are still out
  m.reset();                           // the host drops its manager meanwhile
  gated->release();
  // Each check thread lets go of the services when it ends.
  EXPECT_TRUE(testbed::waitFor([&] { return gated.use_count() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(gated->resolved);  // the DNS client was still there for it
}

// The context keeps what it was given: the manager may go before the worker
// asks it to send, which then finds nothing to send instead of freed memory.
TEST(ManagedNetworksThreads, ContextHoldsTheDetectorAndPostsTheSendMessage) {
  zavo_init(0);
  create_context_args args{};
  callbacks cbs{};
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  ASSERT_NE(ctx, nullptr);

  zavo_notify_send_detected_networks(ctx);  // no detector: nothing posted
  auto gated = std::make_shared<GatedServices>();
  auto m = std::make_unique<DetectedNetworksManager>(gated);
  zavo_set_managed_networks_detector(ctx, m.get());
  zavo_notify_send_detected_networks(ctx);
  std::vector<uint32_t> kinds;
  WorkerPipeReader reader;
  reader.read(ctx->pipe_fds[0], [&](uint32_t type, std::span<const uint8_t> p) {
    uint32_t kind = 0;
    if (type == INTERNAL_MSG_LOCAL && p.size() >= 4) std::memcpy(&kind, p.data(), 4);
    kinds.push_back(kind);
    return 0;
  });
  EXPECT_EQ(kinds, std::vector<uint32_t>{LOCAL_MSG_DETECTED_NETWORKS_SEND});

  m.reset();
  managed_networks_tdt_send_results(ctx);  // no report yet: logs only
  zavo_set_managed_networks_detector(ctx, nullptr);
  zavo_delete_context(ctx);
  zavo_cleanup();
}

// ---- the report over the TDT ----


TEST(ManagedNetworksReport, WorkerPostsTheReportAndRepeatsItUntilANewRun) {
  RecordingChannel channel;
  context ctx;
  ctx.ssl = &channel;
  ctx.timers = timer_init();
  init_traffic_history(&ctx.traffic, 64, 8);
  Tdt tdt(&ctx);
  tdt.init();
  ctx.tdt = &tdt;

  auto gated = std::make_shared<GatedServices>();
  DetectedNetworksManager m(gated);
  zavo_set_managed_networks_detector(&ctx, &m);
  managed_networks_tdt_send_results(&ctx);  // nothing detected yet: nothing sent
  EXPECT_TRUE(channel.sent.empty());

  bool changed = false, trusted = false, report = false;
  ASSERT_EQ(m.updateConfiguration(R"({"revision": 77, "use_for_always_on": true, "detected_network_check": [
      {"id": 5, "https_url": "fast.corp"}, {"id": 6, "ping": {"by_ip": 1}}]})",
                                  changed),
            0);
  ASSERT_EQ(m.detectNetworks(nullptr, &ctx, trusted, report), 0);  // ctx without owner: the manager's services
  ASSERT_TRUE(report);
  const std::vector<uint8_t> bytes = m.reportBytes();
  uint64_t revision = 0;
  EXPECT_EQ(decodeIds(bytes, revision), std::vector<uint64_t>{5});
  EXPECT_EQ(revision, 77u);

  managed_networks_tdt_send_results(&ctx);
  ASSERT_EQ(channel.sent.size(), 1u);
  const std::string packet(channel.sent[0].begin(), channel.sent[0].end());
  EXPECT_NE(packet.find("POST /api_v1/detected_networks_report.pb"), std::string::npos);
  EXPECT_NE(packet.find("Content-Type: application/binary"), std::string::npos);
  EXPECT_NE(packet.find(std::string(bytes.begin(), bytes.end())), std::string::npos);
  managed_networks_tdt_send_results(&ctx);  // the same report again
  ASSERT_EQ(channel.sent.size(), 2u);
  EXPECT_NE(std::string(channel.sent[1].begin(), channel.sent[1].end()).find(std::string(bytes.begin(), bytes.end())),
            std::string::npos);

  zavo_set_managed_networks_detector(&ctx, nullptr);
  tdt.destroy();
  timer_destroy(ctx.timers);
  reset_traffic_history(&ctx.traffic);
}

}  // namespace
