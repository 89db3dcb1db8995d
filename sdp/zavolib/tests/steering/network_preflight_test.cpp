// Network preflight checks and captive-portal detection.
//
// The table and sign-in URL tests need nothing. The office configuration
// tests use a fake collector (the checks reach the collector through a
// replaceable function table). Everything else runs in a guest network made
// for the test (testbed CaptiveNetwork): the probes resolve through the
// network's dnsmasq (the deployment's public DNS servers point at it) and
// fetch from its nginx, NAT64 discovery asks its unbound with DNS64.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/office_info_server.hpp>
#include <zavo/testbed/captive_net.hpp>
#include <zavo/testbed/netns.hpp>

#include "steering/captive_portal.hpp"
#include "base/deployment_config.hpp"
#include "zavolib/formation.h"
#include "steering/network_preflight.hpp"
#include "telemetry/telemetry_pbs.hpp"
#include "zavolib/tunnelless.h"
#include "discovery/zavo_ares.hpp"
#include "base/zavo_context.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"
#include "base/zavo_process.hpp"
#include "zavolib/zavo_steering.h"

namespace fs = std::filesystem;
using namespace zavo;
using namespace zavo::zavolib;
using testbed::CaptiveNetwork;
using Mode = testbed::CaptiveNetwork::Mode;

namespace {

// ------------------------------------------------------------ pure tables

TEST(NetworkReturnValues, NamesAndLibraryErrors) {
  struct Case {
    int value;
    const char* name;
    int error;
  };
  const Case cases[] = {
      {0, "NETWORK__RET_VAL__SUCCESS", ERR_OK},
      {1, "NETWORK__RET_VAL__FAILURE", ERR_UNKNOWN},
      {2, "NETWORK__RET_VAL__ERR_UNKNOWN", ERR_UNKNOWN},
      {3, "NETWORK__RET_VAL__USER_INTERRUPTED", ERR_USER_INTERRUPTED},
      {4, "NETWORK__RET_VAL__HAS_CONNECTIVITY", ERR_OK},
      {5, "NETWORK__RET_VAL__NO_CONNECTIVITY", ERR_NO_CONNECTIVITY},
      {6, "NETWORK__RET_VAL__CAPTIVE_PORTAL", ERR_CAPTIVE_PORTAL},
      {7, "NETWORK__RET_VAL__ERR_DNS", ERR_ADDR_RESOLVE},
      {8, "NETWORK__RET_VAL__ERR_GENERAL", ERR_UNKNOWN},
      {9, "BAD_NETWORK__RET_VAL", ERR_UNKNOWN},
      {-6, "NETWORK__RET_VAL__CAPTIVE_PORTAL", ERR_UNKNOWN},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(network_get_return_value_string(c.value), c.name) << c.value;
    EXPECT_EQ(network_return_value_to_zavo_error(c.value), c.error) << c.value;
  }
  EXPECT_TRUE(network_verify_total_return_value_strings());
  // Missing arguments: ERR_UNKNOWN, nothing else touched.
  connect_arg arg{};
  preflight_tunnel_fields fields;
  fields.formation = 3;
  EXPECT_EQ(network_preflight_checks(nullptr, &arg, &fields), ERR_UNKNOWN);
  EXPECT_EQ(fields.formation, 3u);
  // Any record with the tunnel record's members takes the same path.
  struct {
    uint8_t in_office_mode = 1, api_ip_private = 0, tunnelless_office_mode_enabled = 0,
            office_mode_detect_failure = 0;
    uint32_t formation = 5;
  } info;
  EXPECT_EQ(network_preflight_checks(nullptr, &arg, &info), ERR_UNKNOWN);
  EXPECT_EQ(info.in_office_mode, 1);
  EXPECT_EQ(info.formation, 5u);
}

TEST(SignInUrl, OnlyWebUrlsReachTheHost) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://portal.guest.test/login?x=1", true},
      {"HTTPS://portal.guest.test:8443/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://portal.guest.test/", false},
      {"portal.guest.test/login", false},
      {"/login", false},
      {"http://", false},
      {"http://portal.guest.test/a b", false},
      {"http://portal.guest.test/\x01", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAcceptableSignInUrl(c.url), c.ok) << c.url;
}

TEST(SignInUrl, EnsureRedirectUrl) {
  EXPECT_EQ(captive_portal_ensure_redirect_url(nullptr, 10), 0u);
  char buf[kRedirectUrlSize] = {};
  EXPECT_EQ(captive_portal_ensure_redirect_url(buf, 0), 0u);

  // Empty: the first probe URL.
  EXPECT_EQ(captive_portal_ensure_redirect_url(buf, sizeof buf), std::strlen(kCaptivePortalProbeUrl1));
  EXPECT_STREQ(buf, kCaptivePortalProbeUrl1);
  // Kept as it is.
  std::strcpy(buf, "https://portal.guest.test/");
  EXPECT_EQ(captive_portal_ensure_redirect_url(buf, sizeof buf), 26u);
  EXPECT_STREQ(buf, "https://portal.guest.test/");
  // A URL the host must not open is replaced by the probe URL.
  std::strcpy(buf, "file:///etc/passwd");
  captive_portal_ensure_redirect_url(buf, sizeof buf);
  EXPECT_STREQ(buf, kCaptivePortalProbeUrl1);
  // No terminator: cut to size - 1 (still a web URL here).
  char small[16];
  std::memcpy(small, "http://a.test/abcdefgh", sizeof small);
  EXPECT_EQ(captive_portal_ensure_redirect_url(small, sizeof small), 15u);
  EXPECT_STREQ(small, "http://a.test/a");
  // Too small for the probe URL: cut, terminated.
  char tiny[8] = {};
  EXPECT_EQ(captive_portal_ensure_redirect_url(tiny, sizeof tiny), 7u);
  EXPECT_STREQ(tiny, "http://");
}

TEST(CaptivePortalStop, FlagAndReset) {
  stopCaptivePortalFlag() = false;
  stop_captive_portal_request();
  EXPECT_TRUE(captivePortalStopFlag().isCancelled());
  char redirect[kRedirectUrlSize];
  // A raised flag ends a test before it probes anything.
  EXPECT_EQ(captive_portal_run_single_test(nullptr, kCaptivePortalProbeUrl1, kCaptivePortalProbeText1, redirect, false),
            NETWORK__RET_VAL__USER_INTERRUPTED);
  reset_stop_captive_portal_request();
  EXPECT_FALSE(captivePortalStopFlag().isCancelled());
  reset_stop_captive_portal_request();
  EXPECT_FALSE(captivePortalStopFlag().isCancelled());
}

// ------------------------------------------------------- fake collector

struct FakeTnls {
  tunnelless_config_t config{};
  int createRc = 0, cloneRc = 0, addRefRc = 0, fetchRc = 0, getRc = 0;
  int refs[3] = {};  // host's, clone, created
  int fetched = 0;
  bool cloneDetectsPrivate = false, cloneOfficeMode = false, createdOfficeMode = false;
  bool createdUsesSystem = false;
  std::optional<tunnelless_config_t> setOnHost;
};
FakeTnls* g_fake = nullptr;
char g_instances[3];
tunnelless_collector_instance* inst(int i) { return reinterpret_cast<tunnelless_collector_instance*>(&g_instances[i]); }
int idx(tunnelless_collector_instance* t) { return static_cast<int>(reinterpret_cast<char*>(t) - g_instances); }

TunnellessApi fakeApi() {
  return TunnellessApi{
      [](const tunnelless_collector_args_t* a, tunnelless_collector_instance** out) {
        if (g_fake->createRc != 0) return g_fake->createRc;
        g_fake->createdUsesSystem = a->use_system_network;
        g_fake->refs[2]++;
        *out = inst(2);
        return 0;
      },
      [](tunnelless_collector_instance* t, tunnelless_collector_instance** out) {
        if (g_fake->cloneRc != 0 || idx(t) != 0) return g_fake->cloneRc != 0 ? g_fake->cloneRc : 77;
        g_fake->refs[1]++;
        *out = inst(1);
        return 0;
      },
      [](tunnelless_collector_instance* t) {
        if (g_fake->addRefRc != 0) return g_fake->addRefRc;
        g_fake->refs[idx(t)]++;
        return 0;
      },
      [](tunnelless_collector_instance* t) { g_fake->refs[idx(t)]--; },
      [](tunnelless_collector_instance* t) { g_fake->cloneDetectsPrivate = idx(t) == 1; },
      [](tunnelless_collector_instance* t) {
        (idx(t) == 1 ? g_fake->cloneOfficeMode : g_fake->createdOfficeMode) = true;
      },
      [](tunnelless_collector_instance*) {
        g_fake->fetched++;
        return g_fake->fetchRc;
      },
      [](tunnelless_collector_instance*, tunnelless_config_t* out) {
        if (g_fake->getRc == 0) *out = g_fake->config;
        return g_fake->getRc;
      },
      [](tunnelless_collector_instance* t, const tunnelless_config_t* c) {
        if (idx(t) == 0) g_fake->setOnHost = *c;
        return 0;
      },
  };
}

tunnelless_config_t edgeletConfig(uint64_t account) {
  tunnelless_config_t c{};
  c.is_internal = true;
  c.account_id = account;
  c.pop_group = FORMATION_PRODUCTION;
  c.gw_ip = htonl(0xC6120A01);  // 198.18.10.1
  c.gw_alt_ip = htonl(0xC6120A02);
  c.enable_tunnelless_office_mode = true;
  return c;
}

class OfficeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    NetworkCheckSeams s = defaultNetworkCheckSeams();
    s.tnls = fakeApi();
    seams_ = std::make_unique<ScopedNetworkCheckSeams>(std::move(s));
  }
  void TearDown() override {
    seams_.reset();
    g_fake = nullptr;
  }
  FakeTnls fake_;
  std::unique_ptr<ScopedNetworkCheckSeams> seams_;
};

TEST_F(OfficeConfig, CollectorPathsReleaseWhatTheyTake) {
  fake_.config = edgeletConfig(77);
  fake_.config.api_ip_private = true;
  tunnelless_config_t out{};
  // Clone: switched to private-address and office detection, and the host's
  // collector learns the configuration of a private API address.
  ASSERT_EQ(get_office_config(inst(0), true, &out), 0);
  EXPECT_TRUE(fake_.cloneDetectsPrivate);
  EXPECT_TRUE(fake_.cloneOfficeMode);
  ASSERT_TRUE(fake_.setOnHost);
  EXPECT_EQ(fake_.setOnHost->account_id, 77u);
  // Reference on the host's collector.
  ASSERT_EQ(get_office_config(inst(0), false, &out), 0);
  // None given: a collector on the system's network, in office detection.
  ASSERT_EQ(get_office_config(nullptr, false, &out), 0);
  EXPECT_TRUE(fake_.createdUsesSystem);
  EXPECT_TRUE(fake_.createdOfficeMode);
  // A failed clone falls back to a created collector.
  fake_.cloneRc = ERR_MEM;
  ASSERT_EQ(get_office_config(inst(0), true, &out), 0);
  EXPECT_EQ(fake_.fetched, 4);
  // Failures come back as their codes; nothing stays referenced.
  fake_.fetchRc = ERR_TIMEOUT;
  EXPECT_EQ(get_office_config(inst(0), false, &out), ERR_TIMEOUT);
  fake_.fetchRc = 0;
  fake_.getRc = ERR_NO_MORE_DATA;
  EXPECT_EQ(get_office_config(inst(0), false, &out), ERR_NO_MORE_DATA);
  fake_.getRc = 0;
  fake_.createRc = ERR_MEM;
  EXPECT_EQ(get_office_config(nullptr, false, &out), ERR_INTERNAL);
  EXPECT_EQ(get_office_config(inst(0), false, nullptr), ERR_INTERNAL);
  EXPECT_EQ(fake_.refs[0], 0);
  EXPECT_EQ(fake_.refs[1], 0);
  EXPECT_EQ(fake_.refs[2], 0);
}

TEST_F(OfficeConfig, OfficeModeFromTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(tunnelless_config_t&)> edit;
    uint32_t account, formation;
    bool behind, inOffice;
  };
  const Case cases[] = {
      {"any account", [](tunnelless_config_t&) {}, 0, FORMATION_PRODUCTION, true, true},
      {"same account", [](tunnelless_config_t&) {}, 77, FORMATION_PRODUCTION, true, true},
      {"other account", [](tunnelless_config_t&) {}, 5, FORMATION_PRODUCTION, true, false},
      {"other formation", [](tunnelless_config_t&) {}, 0, FORMATION_UNKNOWN, true, false},
      {"office mode off", [](tunnelless_config_t& c) { c.global_disable_office_mode = true; }, 0,
       FORMATION_PRODUCTION, true, false},
      {"vpn", [](tunnelless_config_t& c) { c.is_vpn = true; }, 0, FORMATION_PRODUCTION, false, false},
      {"outside", [](tunnelless_config_t& c) { c.is_internal = false; }, 0, FORMATION_PRODUCTION, false, false},
  };
  for (const Case& c : cases) {
    fake_.config = edgeletConfig(77);
    fake_.config.account_id = (uint64_t{1} << 32) | 77;  // the low 32 bits are the account
    c.edit(fake_.config);
    office_info info{};
    info.in_office_mode = true;  // replaced as a whole
    ASSERT_EQ(office_mode_detect_and_handle(nullptr, c.account, c.formation, false, &info), 0) << c.name;
    EXPECT_EQ(info.behind_edgelet, c.behind) << c.name;
    EXPECT_EQ(info.in_office_mode, c.inOffice) << c.name;
    EXPECT_EQ(info.account_id, 77u) << c.name;
    EXPECT_EQ(info.gw_ip, htonl(0xC6120A01)) << c.name;
    EXPECT_TRUE(info.tunnelless_office_mode_enabled) << c.name;
  }
  // A failure leaves the record alone.
  fake_.fetchRc = ERR_TIMEOUT;
  office_info info{};
  info.account_id = 9;
  EXPECT_EQ(office_mode_detect_and_handle(nullptr, 0, 0, false, &info), ERR_TIMEOUT);
  EXPECT_EQ(info.account_id, 9u);
}

// ------------------------------------------------------------ guest network

constexpr const char* kApiHost = "api.guest.test";

struct Guest {
  std::unique_ptr<paths::ScopedTestRoot> root;
  std::unique_ptr<CaptiveNetwork> net;
  // The service's office-information interface, in the guest network.
  std::unique_ptr<servicesim::OfficeInfoServer> office;
};
Guest* g_guest = nullptr;

void usePublicDns(const std::string& servers) {
  const fs::path cfg = paths::configDir() / "zavolib.json";
  std::ofstream(cfg) << nlohmann::json{{"public_dns_servers", servers},
                                       {"tunnel_api_host", kApiHost},
                                       {"https_ca_file", (g_guest->root->path() / "ca.pem").string()}}
                            .dump();
  chmod(cfg.c_str(), 0600);
  reloadDeploymentConfig();
}

void makeServerCertificate(const fs::path& dir) {
  const std::string d = dir.string();
  testbed::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                       d + "/ca.pem", "-days", "2", "-subj", "/CN=Guest Test CA"});
  testbed::runChecked({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/srv.key", "-out",
                       d + "/srv.csr", "-subj", std::string("/CN=") + kApiHost});
  std::ofstream(dir / "srv.ext") << "subjectAltName=DNS:" << kApiHost << "\n";
  testbed::runChecked({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
                       d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
                       d + "/srv.ext"});
}

// What the host and the telemetry saw during one check.
struct Seen {
  std::vector<std::string> phases;
  std::vector<std::pair<std::string, bool>> portal;  // URL, first notification
  std::vector<int> ended;
  int sleeps = 0;
  std::vector<std::optional<PreflightReport>> sent;  // reports handed to the telemetry
};
Seen* g_seen = nullptr;

class GuestNetwork : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!testbed::haveRoot()) return;
    // The probes must go straight to the network, never to a proxy from the environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
    zavo_curl_init();
    zavo_dns_init();
    g_guest = new Guest;
    g_guest->root = std::make_unique<paths::ScopedTestRoot>();
    paths::ensureDirectory(paths::configDir());
    g_guest->net = std::make_unique<CaptiveNetwork>();
    makeServerCertificate(g_guest->root->path());
    const std::string d = g_guest->root->path().string();
    g_guest->office = std::make_unique<servicesim::OfficeInfoServer>(
        servicesim::OfficeInfoServerOptions{CaptiveNetwork::kServer, 443, d + "/srv.pem", d + "/srv.key"});
    g_guest->net->network().enter([] { g_guest->office->start(); });
    g_guest->net->addHost(kApiHost, CaptiveNetwork::kServer);
  }
  static void TearDownTestSuite() {
    if (g_guest != nullptr && g_guest->office) g_guest->office->stop();
    delete g_guest;
    g_guest = nullptr;
    reloadDeploymentConfig();
  }

  void SetUp() override {
    if (g_guest == nullptr) GTEST_SKIP() << testbed::skipReason();
    net().setMode(Mode::Open);
    net().pointProbesAt(CaptiveNetwork::kServer);
    usePublicDns(CaptiveNetwork::plainDns());
    stopCaptivePortalFlag() = false;
    preflightReportClear();
    g_seen = &seen_;
    g_fake = &fake_;
    installSeams(true);

    workDir_ = g_guest->root->path() / ("work-" + std::to_string(++counter_));
    fs::create_directories(workDir_);
    workText_ = workDir_.string();
    create_context_args args{};
    args.work_folder_path = workText_.c_str();
    args.user_data = &seen_;
    callbacks cbs{};
    cbs.on_phase_begin = [](void* u, const char* phase) { static_cast<Seen*>(u)->phases.emplace_back(phase); };
    cbs.on_phase_end = [](void* u) { static_cast<Seen*>(u)->phases.emplace_back("end"); };
    cbs.in_captive_portal_env = [](context* c, const char* url, size_t len, bool first) {
      EXPECT_EQ(std::strlen(url), len);
      static_cast<Seen*>(c->args.user_data)->portal.emplace_back(url, first);
    };
    cbs.in_captive_portal_env_ended = [](context* c, int result) {
      static_cast<Seen*>(c->args.user_data)->ended.push_back(result);
    };
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
  }

  void TearDown() override {
    if (ctx_ != nullptr) delete owner(ctx_);
    ctx_ = nullptr;
    if (hostCollector_ != nullptr) tunnelless_release(hostCollector_);
    hostCollector_ = nullptr;
    seams_.reset();
    g_seen = nullptr;
    g_fake = nullptr;
  }

  // The fake collector, or the real one (tunnelless.h).
  void installSeams(bool fakeCollector) {
    seams_.reset();
    NetworkCheckSeams s = defaultNetworkCheckSeams();
    if (fakeCollector) s.tnls = fakeApi();
    s.sleep = [this](context*, uint32_t seconds) {
      EXPECT_EQ(seconds, 5u);
      ++seen_.sleeps;
      if (onSleep_) onSleep_(seen_.sleeps);
      return 0;
    };
    s.telemetry = [](int type, Proto__ClientNotifications__ClientEventExtraData* extra) {
      EXPECT_EQ(type, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__PREFLIGHT_CHECKS);
      PreflightReport r;
      if (const auto* p = extra->preflight_checks_report) {
        if (p->has_captive_portal_test) r.captive_portal_test = p->captive_portal_test;
        if (p->has_office_mode_test) r.office_mode_test = p->office_mode_test;
        if (p->has_edgelet_account_id) r.edgelet_account_id = p->edgelet_account_id;
        if (p->has_in_office_mode) r.in_office_mode = p->in_office_mode;
      }
      g_seen->sent.push_back(r);
      pbs::freeExtraData(&zavo_log_network, extra);
    };
    seams_ = std::make_unique<ScopedNetworkCheckSeams>(std::move(s));
  }

  static CaptiveNetwork& net() { return *g_guest->net; }

  void settings(const std::function<void(SettingsUpdate&)>& edit) {
    SettingsUpdate u;
    edit(u);
    owner(ctx_)->settings.updateByConfig(u);
  }

  // Runs fn from the client namespace (sockets of the checks open there).
  template <class Fn>
  auto inGuest(Fn fn) {
    decltype(fn()) r{};
    net().client().enter([&] { r = fn(); });
    return r;
  }

  ConnectionCacheManager& cache(const char* network) {
    ConnectionCacheManager& c = *owner(ctx_)->connectionCache;
    c.setEnabled(true);
    c.useForCaptivePortalSetting = true;
    c.load(network);
    return c;
  }

  context* ctx_ = nullptr;
  tunnelless_collector_instance* hostCollector_ = nullptr;
  Seen seen_;
  FakeTnls fake_;
  std::function<void(int)> onSleep_;
  std::unique_ptr<ScopedNetworkCheckSeams> seams_;
  fs::path workDir_;
  std::string workText_;
  static inline int counter_ = 0;
};

// The acceptance table: one preflight per row, each in a fresh context.
TEST_F(GuestNetwork, PreflightResults) {
  const std::vector<std::string> bothPhases = {"CaptivePortalCheck", "end", "OfficeModeCheck", "end"};
  const std::vector<std::string> portalPhase = {"CaptivePortalCheck", "end"};
  const std::string signIn = CaptiveNetwork::kSignInUrl;
  const std::string probe1 = kCaptivePortalProbeUrl1;
  struct Row {
    const char* name;
    std::function<void(GuestNetwork&, connect_arg&)> setup;
    int rc;
    std::function<void(GuestNetwork&, const preflight_tunnel_fields&)> check;
  };
  const std::vector<Row> rows = {
      {"cellular network: nothing probed",
       [](GuestNetwork&, connect_arg& a) {
         net().setMode(Mode::Status511);
         a.isCellularNetwork = true;
       },
       ERR_OK,
       [](GuestNetwork& t, const preflight_tunnel_fields&) {
         EXPECT_TRUE(t.seen_.phases.empty());
         EXPECT_TRUE(t.seen_.portal.empty());
         EXPECT_TRUE(t.seen_.sent.empty());
         EXPECT_EQ(t.fake_.fetched, 0);
       }},
      {"open network",
       [](GuestNetwork&, connect_arg&) {}, ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields& f) {
         EXPECT_EQ(t.seen_.phases, bothPhases);
         EXPECT_TRUE(t.seen_.portal.empty());
         EXPECT_TRUE(t.seen_.sent.empty());
         EXPECT_EQ(t.fake_.fetched, 1);
         EXPECT_FALSE(f.in_office_mode);
         EXPECT_EQ(t.ctx_->nat64.state, NAT64_STATE_NONE);
       }},
      {"portal without wait ends the preflight",
       [](GuestNetwork& t, connect_arg&) {
         net().setMode(Mode::SignInRedirect);
         t.settings([](SettingsUpdate& u) { u.skip_cp_connectivity_error_enable = 0; });
       },
       ERR_NO_CONNECTIVITY,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         EXPECT_EQ(t.seen_.phases, portalPhase);
         EXPECT_TRUE(t.seen_.portal.empty());
         EXPECT_EQ(t.seen_.sleeps, 0);
       }},
      {"portal without wait, told to go on",
       [](GuestNetwork&, connect_arg&) { net().setMode(Mode::SignInRedirect); }, ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) { EXPECT_EQ(t.seen_.phases, bothPhases); }},
      {"portal with wait, user signs in",
       [](GuestNetwork& t, connect_arg& a) {
         net().setMode(Mode::SignInRedirect);
         a.captive_portal_detection = 1;
         t.onSleep_ = [](int n) {
           if (n == 2) net().setMode(Mode::Open);
         };
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         const std::vector<std::pair<std::string, bool>> portal = {{signIn, true}, {signIn, false}, {signIn, false}};
         EXPECT_EQ(t.seen_.portal, portal);
         EXPECT_EQ(t.seen_.sleeps, 2);
         EXPECT_EQ(t.seen_.ended, std::vector<int>{0});
         EXPECT_EQ(t.seen_.phases, bothPhases);
         EXPECT_TRUE(t.seen_.sent.empty());
       }},
      {"portal with wait, never signed in: go on after the whole wait",
       [](GuestNetwork& t, connect_arg& a) {
         net().setMode(Mode::SignInRedirect);
         a.captive_portal_detection = 1;
         t.ctx_->captive_portal_max_wait = 1;
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         EXPECT_EQ(t.seen_.sleeps, 12);
         EXPECT_EQ(t.seen_.portal.size(), 13u);
         EXPECT_EQ(t.seen_.ended, std::vector<int>{-ERR_CAPTIVE_PORTAL});
         ASSERT_EQ(t.seen_.sent.size(), 1u);
         EXPECT_EQ(t.seen_.sent[0]->captive_portal_test, TEST_FAILURE);
       }},
      {"511 with wait: the probe URL stands in for the sign-in page",
       [](GuestNetwork& t, connect_arg& a) {
         net().setMode(Mode::Status511);
         a.captive_portal_detection = 1;
         t.onSleep_ = [](int) { net().setMode(Mode::Open); };
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         const std::vector<std::pair<std::string, bool>> portal = {{probe1, true}, {probe1, false}};
         EXPECT_EQ(t.seen_.portal, portal);
         EXPECT_EQ(t.seen_.ended, std::vector<int>{0});
       }},
      {"511 without wait",
       [](GuestNetwork& t, connect_arg&) {
         net().setMode(Mode::Status511);
         t.settings([](SettingsUpdate& u) { u.skip_cp_connectivity_error_enable = 0; });
       },
       ERR_NO_CONNECTIVITY, [](GuestNetwork&, const preflight_tunnel_fields&) {}},
      {"redirect to a non-web URL: the host gets the probe URL",
       [](GuestNetwork& t, connect_arg& a) {
         net().setMode(Mode::NonWebRedirect);
         a.captive_portal_detection = 1;
         t.onSleep_ = [](int) { net().setMode(Mode::Open); };
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         const std::vector<std::pair<std::string, bool>> portal = {{probe1, true}, {probe1, false}};
         EXPECT_EQ(t.seen_.portal, portal);
       }},
      {"DNS error: reported, preflight goes on",
       [](GuestNetwork&, connect_arg&) { usePublicDns(std::string(CaptiveNetwork::kServer) + ":5999"); }, ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         EXPECT_EQ(t.seen_.phases, bothPhases);
         ASSERT_EQ(t.seen_.sent.size(), 1u);
         EXPECT_EQ(t.seen_.sent[0]->captive_portal_test, TEST_FAILURE);
       }},
      {"DNS error taken as a portal",
       [](GuestNetwork& t, connect_arg&) {
         usePublicDns(std::string(CaptiveNetwork::kServer) + ":5999");
         t.settings([](SettingsUpdate& u) {
           u.dns_error_as_cp_enable = 1;
           u.skip_cp_connectivity_error_enable = 0;
         });
       },
       ERR_NO_CONNECTIVITY, [](GuestNetwork&, const preflight_tunnel_fields&) {}},
      {"NAT64 dual stack: probes skipped, office checked",
       [](GuestNetwork& t, connect_arg&) {
         net().setMode(Mode::Status511);
         const std::string dns = CaptiveNetwork::dns64();
         t.settings([&](SettingsUpdate& u) { u.dns_test_server_ips_mac = dns.c_str(); });
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         EXPECT_EQ(t.ctx_->nat64.state, NAT64_STATE_DUAL_STACK);
         char text[INET6_ADDRSTRLEN] = {};
         inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&t.ctx_->nat64.prefix)->sin6_addr, text,
                   sizeof text);
         EXPECT_STREQ(text, CaptiveNetwork::kDns64Prefix);
         // The prefix synthesises a PoP's IPv6 address as the network's DNS64 would.
         sockaddr_storage pop{};
         auto* in = reinterpret_cast<sockaddr_in*>(&pop);
         in->sin_family = AF_INET;
         in->sin_addr.s_addr = inet_addr("198.18.10.2");
         ASSERT_TRUE(add_nat64_prefix_and_convert_ipv4_to_ipv6(&t.ctx_->nat64, &pop));
         inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&pop)->sin6_addr, text, sizeof text);
         EXPECT_STREQ(text, "2001:db8:64::c612:a02");
         EXPECT_TRUE(t.seen_.portal.empty());
         EXPECT_EQ(t.fake_.fetched, 1);
       }},
      {"NAT64 IPv6 only: office check skipped",
       [](GuestNetwork& t, connect_arg&) {
         const std::string dns = CaptiveNetwork::dns64Ipv6Only();
         t.settings([&](SettingsUpdate& u) { u.dns_test_server_ips_mac = dns.c_str(); });
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields&) {
         EXPECT_EQ(t.ctx_->nat64.state, NAT64_STATE_IPV6_ONLY);
         EXPECT_EQ(t.fake_.fetched, 0);
       }},
      {"office behind the Edgelet (fake collector)",
       [](GuestNetwork& t, connect_arg&) { t.fake_.config = edgeletConfig(77); }, ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields& f) {
         EXPECT_TRUE(f.in_office_mode);
         EXPECT_TRUE(f.tunnelless_office_mode_enabled);
         EXPECT_FALSE(f.office_mode_detect_failure);
         EXPECT_EQ(f.formation, FORMATION_PRODUCTION);
         EXPECT_EQ(t.ctx_->disable_tcp_connection, 1);
         EXPECT_TRUE(contextOfficeInfo(t.ctx_).in_office_mode);
         EXPECT_EQ(contextOfficeInfo(t.ctx_).gw_ip, htonl(0xC6120A01));
         ASSERT_EQ(t.seen_.sent.size(), 1u);
         PreflightReport want;
         want.office_mode_test = TEST_SUCCESS;
         want.edgelet_account_id = 77;
         want.in_office_mode = true;
         EXPECT_EQ(*t.seen_.sent[0], want);
       }},
      {"office behind the Edgelet (the host's collector, office-information server in the network)",
       [](GuestNetwork& t, connect_arg& a) {
         t.installSeams(false);
         servicesim::OfficeInfoAnswer answer;
         answer.body = servicesim::officeInfoDocument("internal").dump();
         g_guest->office->setAnswer(answer);
         g_guest->office->clearRequests();
         tunnelless_collector_args_t ca{};
         ca.adapter_ip = "198.18.60.1";  // the client's side of the link
         ca.adapter_dns_servers = CaptiveNetwork::kServer;
         ASSERT_EQ(tunnelless_create(&ca, &t.hostCollector_), 0);
         a.tnls = t.hostCollector_;
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields& f) {
         EXPECT_EQ(g_guest->office->requests().size(), 1u);
         EXPECT_TRUE(f.in_office_mode);
         EXPECT_FALSE(f.office_mode_detect_failure);
         const office_info info = contextOfficeInfo(t.ctx_);
         EXPECT_TRUE(info.behind_edgelet);
         EXPECT_EQ(info.account_id, 1234u);
         EXPECT_EQ(info.gw_ip, inet_addr("198.18.0.1"));
         ASSERT_EQ(t.seen_.sent.size(), 1u);
         EXPECT_EQ(t.seen_.sent[0]->edgelet_account_id, 1234u);
       }},
      {"Edgelet of another account: not in office mode",
       [](GuestNetwork& t, connect_arg& a) {
         t.fake_.config = edgeletConfig(77);
         a.account_id = 5;
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields& f) {
         EXPECT_FALSE(f.in_office_mode);
         ASSERT_EQ(t.seen_.sent.size(), 1u);
         EXPECT_EQ(t.seen_.sent[0]->in_office_mode, false);
       }},
      {"office detection fails: not in office",
       [](GuestNetwork& t, connect_arg&) {
         t.fake_.config = edgeletConfig(77);
         t.fake_.fetchRc = ERR_TIMEOUT;
       },
       ERR_OK,
       [&](GuestNetwork& t, const preflight_tunnel_fields& f) {
         EXPECT_TRUE(f.office_mode_detect_failure);
         EXPECT_FALSE(f.in_office_mode);
         EXPECT_FALSE(contextOfficeInfo(t.ctx_).behind_edgelet);
         EXPECT_TRUE(t.seen_.sent.empty());
       }},
      {"PoP address given: office check off",
       [](GuestNetwork& t, connect_arg& a) {
         t.fake_.config = edgeletConfig(77);
         std::strcpy(a.dest_ip, "198.18.10.2");
       },
       ERR_OK, [&](GuestNetwork& t, const preflight_tunnel_fields&) { EXPECT_EQ(t.fake_.fetched, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    seen_ = Seen{};
    fake_ = FakeTnls{};
    onSleep_ = nullptr;
    SetUp();
    connect_arg arg{};
    row.setup(*this, arg);
    preflight_tunnel_fields fields;
    const int rc = inGuest([&] { return network_preflight_checks(ctx_, &arg, &fields); });
    EXPECT_EQ(rc, row.rc);
    row.check(*this, fields);
    EXPECT_EQ(fake_.refs[0] + fake_.refs[1] + fake_.refs[2], 0);
  }
}

TEST_F(GuestNetwork, CheckResultsByAnswer) {
  struct Case {
    Mode mode;
    int result;
    bool notified;
  };
  // Waiting, and signed in at the first pause.
  const Case cases[] = {
      {Mode::Open, NETWORK__RET_VAL__HAS_CONNECTIVITY, false},
      {Mode::Blocked403, NETWORK__RET_VAL__NO_CONNECTIVITY, false},
      {Mode::ServerError503, NETWORK__RET_VAL__SUCCESS, true},
      {Mode::SignInRedirect, NETWORK__RET_VAL__SUCCESS, true},
  };
  onSleep_ = [](int) { net().setMode(Mode::Open); };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    net().setMode(c.mode);
    seen_.portal.clear();
    EXPECT_EQ(inGuest([&] { return captive_portal_check(ctx_, true, true); }), c.result);
    EXPECT_EQ(!seen_.portal.empty(), c.notified);
  }
}

TEST_F(GuestNetwork, StopDuringAProbe) {
  // A server that takes the connection and never answers.
  int listener = -1;
  net().network().enter([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    inet_pton(AF_INET, CaptiveNetwork::kSpareAddress, &sa.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 4), 0);
  });
  net().pointProbesAt(CaptiveNetwork::kSpareAddress);
  ConnectionCacheManager& c = cache("guest-net");
  c.data().setBool("guest-net", "maybe_in_captive_portal", true);
  c.data().setString("guest-net", "captive_portal_url", std::string(kCaptivePortalProbeUrl2));

  std::thread stopper([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20000) == 1) {
      const int s = accept(listener, nullptr, nullptr);
      stop_captive_portal_request();
      if (s >= 0) close(s);
    }
  });
  const int r = inGuest([&] { return captive_portal_check(ctx_, true, true); });
  stopper.join();
  close(listener);
  EXPECT_EQ(r, NETWORK__RET_VAL__USER_INTERRUPTED);
  EXPECT_EQ(c.data().getBool("guest-net", "maybe_in_captive_portal"), true);
  EXPECT_EQ(c.data().getString("guest-net", "captive_portal_url"), std::string(kCaptivePortalProbeUrl2));
  EXPECT_TRUE(seen_.portal.empty());
}

TEST_F(GuestNetwork, ConnectionCacheShortensTheCheck) {
  net().setMode(Mode::Status511);  // any probe would find a portal
  ConnectionCacheManager& c = cache("home");
  // No hint of a portal on a known network: no probe unless forced.
  EXPECT_EQ(inGuest([&] { return captive_portal_check(ctx_, false, false); }), NETWORK__RET_VAL__SUCCESS);
  EXPECT_TRUE(c.usedCacheForConnection);
  EXPECT_EQ(c.report().checks.back(), (ConnCacheCheck{CAPTIVE_PORTAL_CHECK, UNKNOWN_STATE, UNKNOWN_STATE}));
  // Forced: the full detection, and its outcome is remembered.
  EXPECT_EQ(inGuest([&] { return captive_portal_check(ctx_, false, true); }), NETWORK__RET_VAL__NO_CONNECTIVITY);
  EXPECT_EQ(c.data().getBool("home", "maybe_in_captive_portal"), true);
  EXPECT_EQ(c.data().getString("home", "captive_portal_url"), std::string(kCaptivePortalProbeUrl2));
  // The remembered URL is probed alone; signed in meanwhile.
  net().setMode(Mode::Open);
  c.usedCacheForConnection = false;
  EXPECT_EQ(inGuest([&] { return captive_portal_check(ctx_, false, false); }), NETWORK__RET_VAL__SUCCESS);
  EXPECT_TRUE(c.usedCacheForConnection);
  EXPECT_EQ(c.report().checks.back(), (ConnCacheCheck{CAPTIVE_PORTAL_CHECK, MAYBE_CAPTIVE_PORTAL, MAYBE_CAPTIVE_PORTAL}));
  // A URL that is neither probe: the full detection, which finds the open network.
  c.data().setString("home", "captive_portal_url", std::string("http://elsewhere.test/"));
  c.usedCacheForConnection = false;
  EXPECT_EQ(inGuest([&] { return captive_portal_check(ctx_, false, false); }), NETWORK__RET_VAL__HAS_CONNECTIVITY);
  EXPECT_FALSE(c.usedCacheForConnection);
  // Open network: the entries stay as they were (connectivity changes nothing).
  EXPECT_EQ(c.data().getString("home", "captive_portal_url"), std::string("http://elsewhere.test/"));
}

TEST_F(GuestNetwork, CheckAfterConnectFailure) {
  net().setMode(Mode::SignInRedirect);
  connect_arg arg{};
  EXPECT_EQ(network_captive_portal_check_after_connect_failure(nullptr, &arg), NETWORK__RET_VAL__ERR_GENERAL);
  arg.isCellularNetwork = true;
  EXPECT_EQ(network_captive_portal_check_after_connect_failure(ctx_, &arg), NETWORK__RET_VAL__HAS_CONNECTIVITY);
  arg.isCellularNetwork = false;
  owner(ctx_)->interrupt.set();
  EXPECT_EQ(network_captive_portal_check_after_connect_failure(ctx_, &arg), NETWORK__RET_VAL__USER_INTERRUPTED);
  owner(ctx_)->interrupt.clear();
  // Always probes (forced) and does not wait unless asked.
  EXPECT_EQ(inGuest([&] { return network_captive_portal_check_after_connect_failure(ctx_, &arg); }),
            NETWORK__RET_VAL__NO_CONNECTIVITY);
  EXPECT_EQ(seen_.phases, (std::vector<std::string>{"CaptivePortalCheck", "end"}));
  EXPECT_TRUE(seen_.portal.empty());
}

// The host's flat entry points: the library's own checks are what
// zavo_network_preflight_checks runs unless others are registered, writing
// the host's tunnel record; the after-failure check's outcomes.
TEST_F(GuestNetwork, FlatInterface) {
  fake_.config = edgeletConfig(77);
  connect_arg arg{};
  zavo_tunnel_info info{};
  info.formation = FORMATION_UNKNOWN;
  EXPECT_EQ(inGuest([&] { return zavo_network_preflight_checks(ctx_, &arg, &info); }), ERR_OK);
  EXPECT_EQ(info.is_office_mode, 1);
  EXPECT_EQ(info.tunnelless_office_mode_enabled, 1);
  EXPECT_EQ(info.office_mode_detect_failure, 0);
  EXPECT_EQ(info.formation, FORMATION_PRODUCTION);
  EXPECT_EQ(fake_.fetched, 1);
  EXPECT_TRUE(contextOfficeInfo(ctx_).in_office_mode);
  // A portal without the wait is "no connectivity".
  net().setMode(Mode::Status511);
  settings([](SettingsUpdate& u) { u.skip_cp_connectivity_error_enable = 0; });
  EXPECT_EQ(inGuest([&] { return zavo_network_preflight_checks(ctx_, &arg, nullptr); }), ERR_NO_CONNECTIVITY);

  struct Row {
    const char* name;
    std::function<void()> setup;
    int outcome;
  };
  const std::vector<Row> rows = {
      {"portal", [] { net().setMode(Mode::SignInRedirect); }, 3},
      {"cellular: connectivity, no verdict", [&] { arg.isCellularNetwork = true; }, 0},
      {"interrupted", [&] { owner(ctx_)->interrupt.set(); }, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    arg = connect_arg{};
    owner(ctx_)->interrupt.clear();
    r.setup();
    EXPECT_EQ(inGuest([&] { return zavo_captive_portal_check_after_connect_failure(ctx_, &arg); }), r.outcome);
  }
  owner(ctx_)->interrupt.clear();
  EXPECT_EQ(zavo_captive_portal_check_after_connect_failure(nullptr, &arg), 0);
  EXPECT_EQ(zavo_captive_portal_check_after_connect_failure(ctx_, nullptr), 0);

  // The stop stays raised while the context is suspended.
  EXPECT_EQ(zavo_stop_captive_portal_request(), 1);
  ctx_->suspended = true;
  zavo_reset_stop_captive_portal_request(ctx_);
  EXPECT_TRUE(captivePortalStopFlag().isCancelled());
  ctx_->suspended = false;
  zavo_reset_stop_captive_portal_request(ctx_);
  EXPECT_FALSE(captivePortalStopFlag().isCancelled());
}

// NAT64 detection outside a connection attempt, through the resolvers the
// arguments name: the guest network's DNS64 and its plain resolver.
// The host's fast-reconnect question looks at the network as it is now: one
// that became IPv6-only since the last connection gets a full connect.
TEST_F(GuestNetwork, FlatFastReconnectFollowsTheNetworksIpVersion) {
  ctx_->args.fast_reconnection_type = 4;  // multi tunnel
  ctx_->worker_id = 7;
  ctx_->nat64.state = NAT64_STATE_NONE;   // the last connection's network
  auto ask = [&](const std::string& dns, zavo_tunnel_info& info) {
    settings([&](SettingsUpdate& u) { u.dns_test_server_ips_mac = dns.c_str(); });
    ctx_->last_read_sec = zavo_get_monotonic_sec();
    info = zavo_tunnel_info{};
    info.worker_id = 7;
    info.transport_layer = 0;
    return inGuest([&] { return zavo_should_fast_reconnect(ctx_, &info); });
  };
  zavo_tunnel_info info{};
  EXPECT_TRUE(ask(CaptiveNetwork::plainDns(), info));
  EXPECT_EQ(info.worker_id, 7);
  EXPECT_TRUE(ask(CaptiveNetwork::dns64(), info)) << "dual stack is not IPv6-only";
  EXPECT_FALSE(ask(CaptiveNetwork::dns64Ipv6Only(), info));
  EXPECT_EQ(ctx_->nat64.state, NAT64_STATE_NONE) << "the recorded state is the last connection's";
  EXPECT_FALSE(zavo_should_fast_reconnect(nullptr, &info));
  EXPECT_FALSE(zavo_should_fast_reconnect(ctx_, nullptr));

  EXPECT_FALSE(zavo_dest_ip_is_static(nullptr));
  EXPECT_FALSE(zavo_dest_ip_is_static(""));
  EXPECT_FALSE(zavo_dest_ip_is_static("@auto"));
  EXPECT_TRUE(zavo_dest_ip_is_static("198.18.10.2"));
  EXPECT_TRUE(zavo_dest_ip_is_static("#pop2"));
}

TEST_F(GuestNetwork, FlatNat64Detection) {
  nat64_args* n = zavoCreateNat64();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->state, NAT64_STATE_NONE);
  const std::string dns64 = CaptiveNetwork::dns64(), plain = CaptiveNetwork::plainDns();
  n->dns_servers = dns64.c_str();
  EXPECT_EQ(inGuest([&] { return zavo_detect_nat64(n); }), NAT64_STATE_DUAL_STACK);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&n->prefix)->sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, CaptiveNetwork::kDns64Prefix);
  n->dns_servers = plain.c_str();
  EXPECT_EQ(inGuest([&] { return zavo_detect_nat64(n); }), NAT64_STATE_NONE);
  EXPECT_EQ(zavo_detect_nat64(nullptr), NAT64_STATE_NONE);
  zavo_delete_nat64(n);
  zavo_delete_nat64(nullptr);
}

}  // namespace
