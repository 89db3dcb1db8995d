// The simulator's configuration and authentication routes against the tunnel
// library's own code: a whole session (DTLS, registration) on loopback, and
// on its worker thread the library's block transport carrying the requests
// that the library's configuration pull and login helpers build and read.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "dtls_cmd_v2.pb.h"

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include "base/context.hpp"
#include "auth/zavo_auth_state.hpp"
#include "base/deployment_config.hpp"
#include "channel/tdt.hpp"
#include "channel/worker_pipe.hpp"
#include "auth/zavo_config_pull.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"
#include "session/zavo_unauth_tunnel.hpp"

using namespace zavo::zavolib;
using zavo::testbed::waitFor;
using nlohmann::json;
namespace pbc = proto::dtls_cmd_v2;

namespace {

constexpr const char* kAuthAddr = "198.19.254.100";

class LibraryAgainstSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new zavo::paths::ScopedTestRoot();
    const auto dir = zavo::paths::configDir();
    std::filesystem::create_directories(dir);
    // The pin is the simulator chain's root, the same for every test's simulator.
    certDir_ = new std::filesystem::path(zavo::paths::root() / "sim-certs");
    zavo::servicesim::ensureCertChain(*certDir_);
    std::ofstream(dir / "zavolib.json")
        << json{{"pop_root_pins", {zavo::servicesim::publicKeyPin(*certDir_ / "root.pem")}}}.dump();
    chmod((dir / "zavolib.json").c_str(), 0600);
    reloadDeploymentConfig();
    zavo_init(ZAVO_FEATURE_TLS);
  }
  static void TearDownTestSuite() {
    zavo_cleanup();
    delete certDir_;
    delete root_;
    reloadDeploymentConfig();
  }

  void start(json scenario, std::function<void(callbacks&)> moreCallbacks = {}) {
    scenario["pops"] = json::array({{{"address", "127.0.0.1"}, {"udp_ports", {0}}, {"tcp_ports", {0}}}});
    scenario["auth"]["address"] = kAuthAddr;
    zavo::servicesim::SimulatorOptions o;
    o.scenario = zavo::servicesim::Scenario::fromJson(scenario);
    o.certDir = *certDir_;
    sim_ = std::make_unique<zavo::servicesim::Simulator>(o);
    sim_->start();
    uint16_t udp = sim_->control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
    create_context_args args{};
    args.tunnel_capture_id = -1;
    callbacks cbs{};
    cbs.on_connected = [](context*) { return 0; };
    cbs.on_disconnected = [](context*, int, uint8_t) {};
    if (moreCallbacks) moreCallbacks(cbs);
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    std::snprintf(arg_.dest_ip, sizeof arg_.dest_ip, "127.0.0.1");
    arg_.dest_port = udp;
    worker_ = std::thread([this] { result_ = zavo_run(ctx_, &arg_, 0); });
    ASSERT_TRUE(waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }, std::chrono::seconds(15)));
  }
  void TearDown() override {
    if (worker_.joinable()) {
      zavo_stop(ctx_);
      worker_.join();
    }
    if (ctx_ != nullptr) zavo_delete_context(ctx_);
    sim_.reset();
  }
  json session() { return sim_->control({{"cmd", "sessions"}})["sessions"].back(); }

  // One request through the library's block transport, sent on the worker;
  // the answer's body, or nothing when the request failed.
  struct Pending {
    std::promise<std::optional<std::string>> done;
    context* ctx;
    uint32_t dst;
    std::string url, body;
    bool isGet, form;
  };
  std::optional<std::string> request(const std::string& url, bool isGet = true, const std::string& body = "",
                                     bool form = false, const char* dst = nullptr) {
    Pending p{{}, ctx_, dst ? inet_addr(dst) : 0u, url, body, isGet, form};
    auto fut = p.done.get_future();
    auto send = [](void* a) {
      auto* q = static_cast<Pending*>(a);
      auto ok = [](void* u, const char* text, size_t len) {
        static_cast<Pending*>(u)->done.set_value(std::string(text != nullptr ? text : "", len));
      };
      auto failed = [](void* u) { static_cast<Pending*>(u)->done.set_value(std::nullopt); };
      if (q->ctx->tdt->sendRequest(q->dst, q->url, q->isGet, reinterpret_cast<const uint8_t*>(q->body.data()),
                                   q->body.size(), !q->isGet, q->form, q, ok, failed) == 0)
        q->done.set_value(std::nullopt);
    };
    if (dispatch_callback_to_worker_thread(ctx_->pipe_fds[1], send, &p) != 0) return std::nullopt;
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << url;
      std::abort();  // the worker still holds the request
    }
    return fut.get();
  }

  // One round of the library's configuration pull: the revision check, and
  // the download when the library asks for it. True when it downloaded.
  bool pull(ConfigPullState& state, std::unique_ptr<ZavoConfig>* got = nullptr) {
    auto rev = request(state.revisionRequestPath());
    if (!rev || !state.needsDownload(rev->c_str())) return false;
    auto doc = request(kConfigurationPath);
    if (!doc) return false;
    auto cfg = state.onConfiguration(*doc, "", makeRolloutParser(3, "1.0.0", 5678), 1000);
    if (got) *got = std::move(cfg);
    return true;
  }

  static zavo::paths::ScopedTestRoot* root_;
  static std::filesystem::path* certDir_;
  std::unique_ptr<zavo::servicesim::Simulator> sim_;
  context* ctx_ = nullptr;
  connect_arg arg_{};
  std::thread worker_;
  std::atomic<int> result_{1};
};
zavo::paths::ScopedTestRoot* LibraryAgainstSim::root_ = nullptr;
std::filesystem::path* LibraryAgainstSim::certDir_ = nullptr;

}  // namespace

TEST_F(LibraryAgainstSim, ConfigurationPullDownloadsOncePerNewRevision) {
  start(json{{"revision", {{"account", 5}, {"site", 6}, {"tunnel", 2}}},
             {"configuration", {{"always_on", {{"enabled_linux", true}, {"bypass_seed", "JBSWY3DPEHPK3PXP"}}},
                                {"dns", {{"servers", {"198.19.1.1"}}}}}}});
  ConfigPullState state;
  std::unique_ptr<ZavoConfig> cfg;
  ASSERT_TRUE(pull(state, &cfg));  // a fresh tunnel knows no revision
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->record()->revision_account, 5u);
  EXPECT_EQ(cfg->record()->revision_site, 6u);
  ASSERT_NE(cfg->record()->always_on, nullptr);
  EXPECT_EQ(cfg->record()->always_on->enabled_linux, 1);
  EXPECT_EQ(state.revisionTunnel(), 2u);
  EXPECT_FALSE(pull(state));  // nothing new
  EXPECT_FALSE(pull(state));

  ASSERT_TRUE(sim_->control({{"cmd", "push_revision"}, {"patch", {{"dns", {{"servers", {"198.19.1.9"}}}}}}})["ok"]);
  ASSERT_TRUE(pull(state, &cfg));
  EXPECT_EQ(cfg->record()->revision_site, 7u);
  ASSERT_NE(cfg->record()->dns, nullptr);
  EXPECT_STREQ(cfg->record()->dns->servers[0].str, "198.19.1.9");
  EXPECT_FALSE(pull(state));
  // A new bypass seed identifier alone is a reason to download.
  ASSERT_TRUE(sim_->control({{"cmd", "push_revision"}, {"account", 5}, {"site", 7}, {"bypass_seed_uid", "seed-2"}})["ok"]);
  EXPECT_TRUE(pull(state));
  EXPECT_EQ(state.bypassSeedUid(), "seed-2");
  EXPECT_FALSE(pull(state));

  json c = session()["config"];
  EXPECT_EQ(c["revision_checks"], 7);
  EXPECT_EQ(c["downloads"], 3);
  EXPECT_EQ(c["client_revision"], (json{{"account", 5}, {"site", 7}}));

  // A document the service serves without revisions: applied, but the
  // library keeps its revisions and so asks again at the next pull.
  ASSERT_TRUE(sim_->control({{"cmd", "push_revision"}, {"stamp", false}})["ok"]);
  ASSERT_TRUE(pull(state, &cfg));
  EXPECT_EQ(cfg->record()->revision_site, 0u);
  EXPECT_EQ(state.revisionSite(), 7u);
  EXPECT_TRUE(pull(state));
}

namespace {
struct DeviceKey {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  DeviceKey() {
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~DeviceKey() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string der() const {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
  }
  std::string decrypt(const uint8_t* in, size_t n) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
    size_t len = 0;
    EVP_PKEY_decrypt(c, nullptr, &len, in, n);
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(out.data()), &len, in, n) != 1) len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(c);
    return out;
  }
};

std::string certReq(const std::string& certificate, const std::string& challenge) {
  pbc::CertificateVpnClientReq r;
  r.set_os_type(proto::OS_LINUX);
  r.set_status(pbc::no_error);
  if (!certificate.empty()) r.set_device_certificate(certificate);
  if (!challenge.empty()) r.set_challenge(challenge);
  return r.SerializeAsString();
}
}  // namespace

TEST_F(LibraryAgainstSim, LoginStepsReadByTheLibrarysAnswerParserAndLogout) {
  DeviceKey dev;
  const std::string ws = "team & co/1";  // must arrive decoded, whole
  const std::string token = "t+k/=&%";
  start(json{{"auth", {{"ws", ws}, {"tokens", {token}}, {"steps", {"cert", "challenge", "posture"}},
                       {"posture_products", 12}}}});
  char path[ZAVO_LOGIN_PATH_BUFFER];
  zavo_get_login_path_and_params(ws.c_str(), "ZavoClientLib://login", 0, 0, 0, path, sizeof path);
  auto text = request(path, false, token, false, kAuthAddr);
  ASSERT_TRUE(text);
  auto a = unauth_tun_parse_register_json(text->c_str());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->record()->vpn_reg_result, 8u) << *text;
  ASSERT_NE(a->record()->cert_hint, nullptr);
  EXPECT_STREQ(a->record()->cert_hint, "CN=sim-device");

  // The following steps go to the login path of a registration result 8.
  zavo_get_login_path_and_params(ws.c_str(), "ZavoClientLib://login", 8, 0, 0, path, sizeof path);
  auto step = [&](bool posture, const std::string& data) {
    auto body = reauthTokenAndDataBody(token, posture, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_TRUE(body);
    auto t = request(path, false, body.value_or(""), true, kAuthAddr);
    EXPECT_TRUE(t);
    return unauth_tun_parse_register_json(t.value_or("").c_str());
  };
  a = step(false, certReq(dev.der(), ""));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->record()->vpn_reg_result, 9u);
  ASSERT_GT(a->record()->cert_challenge_size, 0u);
  const std::string challenge = dev.decrypt(a->record()->cert_challenge, a->record()->cert_challenge_size);
  ASSERT_FALSE(challenge.empty());
  a = step(false, certReq("", challenge));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->record()->vpn_reg_result, 11u);
  EXPECT_EQ(a->record()->device_posture, 12u);
  EXPECT_EQ(a->record()->device_posture_required, 1);
  pbc::DevicePostureReportReq report;
  report.set_os_type(proto::OS_LINUX);
  a = step(true, report.SerializeAsString());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->record()->vpn_reg_result, 0u);
  EXPECT_EQ(a->record()->authenticated, 1);
  EXPECT_EQ(a->record()->site_id, 5678u);
  ASSERT_NE(a->record()->token, nullptr);
  EXPECT_EQ(session()["auth"]["state"], "authenticated");

  auto out = request("/logout?redirect_uri=ZavoClientLib://logout", true, "", false, kAuthAddr);
  ASSERT_TRUE(out);
  auto l = unauth_tun_parse_register_json(out->c_str());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->record()->authenticated, 0);
  ASSERT_NE(l->record()->service_range, nullptr);
  EXPECT_STREQ(l->record()->service_range, "198.19.254.0-198.19.254.255");
  EXPECT_EQ(session()["auth"]["state"], "logged_out");
}

namespace {
struct Heard {
  std::mutex m;
  int confs = 0;
  std::vector<std::string> notices;
};
Heard* g_heard = nullptr;
}  // namespace

// The library's own loop: login, its configuration pull, a pushed revision,
// and a periodic posture report that the service blocks.
TEST_F(LibraryAgainstSim, WholeSessionPullsPerRevisionAndABlockedVerdictEndsIt) {
  Heard heard;
  g_heard = &heard;
  start(json{{"revision", {{"account", 5}, {"site", 5}}}, {"configuration", {{"always_on", {{"enabled_linux", false}}}}}},
        [](callbacks& c) {
          c.received_conf = [](const char*, size_t, const zavo_configuration_update*, void*) {
            std::lock_guard l(g_heard->m);
            ++g_heard->confs;
          };
          c.on_zavod_notification_message = [](int, const char* msg, void*) {
            std::lock_guard l(g_heard->m);
            g_heard->notices.emplace_back(msg != nullptr ? msg : "");
          };
        });
  auto confs = [&] {
    std::lock_guard l(heard.m);
    return heard.confs;
  };
  zavo_tunnel_entered_auth_state(ctx_, nullptr);
  ASSERT_TRUE(waitFor([&] { return confs() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(session()["config"]["downloads"], 1);
  ASSERT_TRUE(sim_->control({{"cmd", "push_revision"}})["ok"]);
  zavo_check_for_new_configuration(ctx_, true);
  ASSERT_TRUE(waitFor([&] { return confs() == 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(session()["config"]["client_revision"], (json{{"account", 5}, {"site", 5}}));

  ASSERT_TRUE(sim_->control({{"cmd", "set_posture"}, {"verdict", "blocked"}, {"message", "disk not encrypted"}})["ok"]);
  static std::vector<uint8_t> report;
  pbc::DevicePostureReportReq r;
  r.set_os_type(proto::OS_LINUX);
  std::string packed = r.SerializeAsString();
  report.assign(packed.begin(), packed.end());
  ASSERT_EQ(dispatch_callback_to_worker_thread(
                ctx_->pipe_fds[1],
                [](void* c) {
                  auto* ctx = static_cast<context*>(c);
                  posture_periodic_collect_pb(ctx, report.data(), report.size());
                  posture_periodic_send(ctx);
                },
                ctx_),
            0);
  // Without always-on the blocked device's session stops.
  ASSERT_TRUE(waitFor([&] { return result_.load() != 1; }, std::chrono::seconds(15)));
  worker_.join();
  EXPECT_EQ(result_.load(), -ERR_USER_INTERRUPTED);
  {
    std::lock_guard l(heard.m);
    EXPECT_EQ(heard.notices, std::vector<std::string>{"disk not encrypted"});
  }
  json journal = sim_->control({{"cmd", "journal"}, {"session", session()["id"]}})["journal"];
  bool sawVerdict = false;
  for (const auto& e : journal)
    sawVerdict |= e.value("path", "") == "/api_v1/device_posture_report.pb" && e.value("verdict", "") == "blocked";
  EXPECT_TRUE(sawVerdict);
  g_heard = nullptr;
}
