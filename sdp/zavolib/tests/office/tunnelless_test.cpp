// The collector against the simulator's office-information server in the
// testbed: the client namespace's veth is the adapter, dnsmasq in the server
// namespace is the adapter's DNS server, the server listens on port 443 with
// a certificate from a CA made for the test.
//
//   client ns  198.18.40.1 / 10.40.0.1  <-veth->  198.18.40.2 / 10.40.0.2  server ns
//   api.office.test -> 10.40.0.2 (private), pub.office.test -> 198.18.40.2 (public)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/office_info_server.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/process.hpp>

#include "base/deployment_config.hpp"
#include "zavolib/tunnelless.h"

namespace fs = std::filesystem;
using namespace zavo;
using nlohmann::json;
using servicesim::OfficeInfoAnswer;
using std::chrono::milliseconds;

namespace {

constexpr const char* kClientIp = "198.18.40.1";
constexpr const char* kServerIp = "198.18.40.2";
constexpr const char* kPrivateHost = "api.office.test";
constexpr const char* kPublicHost = "pub.office.test";

struct Net {
  std::unique_ptr<paths::ScopedTestRoot> root;
  fs::path dir;
  std::unique_ptr<testbed::Netns> client, server;
  std::unique_ptr<testbed::VethPair> link;
  testbed::BackgroundProcess dnsmasq;
  std::unique_ptr<servicesim::OfficeInfoServer> office;
};
Net* g_net = nullptr;

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

std::string dnsLog() { return g_net->dnsmasq.log(); }

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

void useApiHost(const std::string& host) {
  const fs::path cfg = paths::configDir() / "zavolib.json";
  writeFile(cfg, json{{"tunnel_api_host", host}, {"https_ca_file", (g_net->dir / "ca.pem").string()}}.dump());
  chmod(cfg.c_str(), 0600);
  zavolib::reloadDeploymentConfig();
}

class TunnellessTestbed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testbed::haveRoot()) return;
    // The request must go straight to the adapter, never to a proxy from the environment.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    g_net = new Net;
    Net& n = *g_net;
    n.root = std::make_unique<paths::ScopedTestRoot>();
    n.dir = n.root->path();
    paths::ensureDirectory(paths::configDir());
    const std::string d = n.dir.string();
    testbed::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key",
                         "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Office Test CA"});
    testbed::runChecked({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/srv.key", "-out",
                         d + "/srv.csr", "-subj", std::string("/CN=") + kPrivateHost});
    writeFile(n.dir / "srv.ext", std::string("subjectAltName=DNS:") + kPrivateHost + ",DNS:" + kPublicHost + "\n");
    testbed::runChecked({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
                         d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
                         d + "/srv.ext"});

    n.client = std::make_unique<testbed::Netns>("cl");
    n.server = std::make_unique<testbed::Netns>("srv");
    n.link = std::make_unique<testbed::VethPair>(*n.client, *n.server, 40);
    n.client->addAddress(n.link->a().dev, "10.40.0.1/24");
    n.server->addAddress(n.link->b().dev, "10.40.0.2/24");

    n.dnsmasq = n.server->spawn({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                 "--conf-file=/dev/null", "--bind-interfaces", std::string("--listen-address=") + kServerIp,
                                 "--except-interface=lo", "--user=root", "--pid-file=" + d + "/dnsmasq.pid",
                                 std::string("--address=/") + kPrivateHost + "/10.40.0.2",
                                 std::string("--address=/") + kPublicHost + "/" + kServerIp, "--log-queries",
                                 "--log-facility=-"},
                                d + "/dnsmasq.log");
    const bool up = testbed::waitFor([&] {
      return n.server->run({"ss", "-lun"}).output.find(std::string(kServerIp) + ":53") != std::string::npos;
    });
    if (!up) throw std::runtime_error("dnsmasq did not start: " + n.dnsmasq.log());

    n.office = std::make_unique<servicesim::OfficeInfoServer>(
        servicesim::OfficeInfoServerOptions{"0.0.0.0", 443, d + "/srv.pem", d + "/srv.key"});
    n.server->enter([&] { n.office->start(); });
  }

  static void TearDownTestSuite() {
    delete g_net;
    g_net = nullptr;
  }

  void SetUp() override {
    if (g_net == nullptr) GTEST_SKIP() << testbed::skipReason();
    useApiHost(kPrivateHost);
    g_net->office->clearRequests();
    answer(servicesim::officeInfoDocument("internal"));
  }

  static void answer(const json& doc, unsigned status = 200, const std::string& ctype = "application/json",
                     size_t padTo = 0) {
    OfficeInfoAnswer a;
    a.status = status;
    a.contentType = ctype;
    a.body = doc.dump();
    a.padTo = padTo;
    g_net->office->setAnswer(a);
  }

  static tunnelless_collector_args_t adapterArgs() {
    tunnelless_collector_args_t a{};
    a.adapter_ip = kClientIp;
    a.adapter_dns_servers = kServerIp;
    return a;
  }

  // Runs the fetch from the client namespace.
  static int fetch(tunnelless_collector_instance* t) {
    int rc = -1;
    g_net->client->enter([&] { rc = tunnelless_fetch_configuration(t); });
    return rc;
  }

  static tunnelless_collector_instance* make(const tunnelless_collector_args_t& a) {
    tunnelless_collector_instance* t = nullptr;
    EXPECT_EQ(tunnelless_create(&a, &t), 0);
    return t;
  }
};

TEST_F(TunnellessTestbed, PostThroughAdapterAndAdapterDns) {
  auto* t = make(adapterArgs());
  const size_t queriesBefore = countOf(dnsLog(), std::string("query[A] ") + kPrivateHost + " from " + kClientIp);
  ASSERT_EQ(fetch(t), 0) << dnsLog();
  const auto reqs = g_net->office->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/office_info");
  EXPECT_EQ(reqs[0].body, R"({"report_keepalive":{"cert_report_id":0,"dp_report_id":0,"ua_report_id":0}})");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].peer, kClientIp);  // sent from the adapter
  EXPECT_GT(countOf(dnsLog(), std::string("query[A] ") + kPrivateHost + " from " + kClientIp), queriesBefore);

  tunnelless_config_t cfg{};
  ASSERT_EQ(tunnelless_get_configuration(t, &cfg), 0);
  EXPECT_TRUE(cfg.is_internal);
  EXPECT_EQ(cfg.account_id, 1234u);
  EXPECT_TRUE(tunnelless_get_dp_enabled(t));
  EXPECT_EQ(tunnelless_get_dp_collect_period(t), 900u);
  EXPECT_EQ(tunnelless_get_account_id(t), 1234u);
  EXPECT_TRUE(tunnelless_get_posture_spawn_process(t));
  tunnelless_release(t);
}

TEST_F(TunnellessTestbed, GetQueryCarriesReportIds) {
  auto a = adapterArgs();
  a.use_get_request = true;
  auto* t = make(a);
  tunnelless_set_ua_report_id(t, 5);
  tunnelless_set_dp_report_id(t, -6);
  tunnelless_set_cert_report_id(t, 7);
  ASSERT_EQ(fetch(t), 0);
  const auto reqs = g_net->office->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/office_info?os_type=OS_UNKNOWN&client_ver=&ua_report_id=5&dp_report_id=-6&cert_report_id=7");
  EXPECT_EQ(reqs[0].body, "");
  tunnelless_release(t);
}

struct AnswerCase {
  const char* name;
  unsigned status;
  const char* contentType;
  size_t padTo;
  int rc;
  size_t requests;  // attempts made
  bool validAfter;  // configuration valid after the fetch (it was valid before)
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class TunnellessAnswers : public TunnellessTestbed, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TunnellessAnswers, Case) {
  const AnswerCase& c = GetParam();
  answer(servicesim::officeInfoDocument("internal"), c.status, c.contentType, c.padTo);
  auto* t = make(adapterArgs());
  tunnelless_config_t before{};
  before.is_internal = true;
  tunnelless_set_configuration(t, &before);
  EXPECT_EQ(fetch(t), c.rc);
  EXPECT_EQ(g_net->office->requests().size(), c.requests);
  tunnelless_config_t cfg{};
  EXPECT_EQ(tunnelless_get_configuration(t, &cfg), c.validAfter ? 0 : 78);
  if (c.validAfter) {
    EXPECT_EQ(cfg.account_id, 1234u);
  }
  tunnelless_release(t);
}

INSTANTIATE_TEST_SUITE_P(
    Office, TunnellessAnswers,
    ::testing::Values(AnswerCase{"created_201", 201, "application/json", 0, 0, 1, true},
                      AnswerCase{"redirect_302", 302, "application/json", 0, 77, 1, false},
                      AnswerCase{"text_plain", 200, "text/plain", 0, 13, 1, false},
                      AnswerCase{"no_content_type", 200, "", 0, 0, 1, true},
                      AnswerCase{"charset_json", 200, "application/json; charset=utf-8", 0, 0, 1, true},
                      AnswerCase{"body_8191", 200, "application/json", 8191, 0, 1, true},
                      AnswerCase{"body_8192_two_attempts", 200, "application/json", 8192, 77, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnellessTestbed, FailedAttemptsAreOneSecondApart) {
  answer(servicesim::officeInfoDocument("internal"), 200, "application/json", 8192);
  auto* t = make(adapterArgs());
  EXPECT_EQ(fetch(t), 77);
  auto reqs = g_net->office->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].at - reqs[0].at, milliseconds(950));
  tunnelless_release(t);

  g_net->office->clearRequests();
  auto a = adapterArgs();
  a.single_attempt = true;
  a.attempts = 5;
  t = make(a);
  EXPECT_EQ(fetch(t), 77);
  EXPECT_EQ(g_net->office->requests().size(), 1u);
  tunnelless_release(t);
}

TEST_F(TunnellessTestbed, PublicApiAddressRefusedWhenPrivateRequired) {
  useApiHost(kPublicHost);
  auto a = adapterArgs();
  a.require_private_api_ip = true;
  auto* t = make(a);
  const size_t before = countOf(dnsLog(), std::string("query[A] ") + kPublicHost);
  EXPECT_EQ(fetch(t), 69);
  EXPECT_EQ(g_net->office->requests().size(), 0u);  // nothing sent to the public address
  EXPECT_EQ(countOf(dnsLog(), std::string("query[A] ") + kPublicHost) - before, 1u);  // one attempt
  tunnelless_release(t);
}

TEST_F(TunnellessTestbed, PrivateApiAddressAcceptedWhenPrivateRequired) {
  auto a = adapterArgs();
  a.require_private_api_ip = true;
  auto* t = make(a);
  EXPECT_EQ(fetch(t), 0);
  EXPECT_EQ(g_net->office->requests().size(), 1u);
  tunnelless_release(t);
}

TEST_F(TunnellessTestbed, NoAnswerFromTheAdapterDnsFailsTheAttempt) {
  auto a = adapterArgs();
  a.adapter_dns_servers = "198.18.40.2:5353";  // nothing listens there
  a.single_attempt = true;
  auto* t = make(a);
  EXPECT_EQ(fetch(t), 77);
  EXPECT_EQ(g_net->office->requests().size(), 0u);
  tunnelless_release(t);
}

TEST_F(TunnellessTestbed, PrivateAddressDetection) {
  for (const char* host : {kPublicHost, kPrivateHost}) {
    useApiHost(host);
    auto* t = make(adapterArgs());
    tunnelless_set_detect_private_ip(t);
    ASSERT_EQ(fetch(t), 0) << host;
    tunnelless_config_t cfg{};
    ASSERT_EQ(tunnelless_get_configuration(t, &cfg), 0);
    EXPECT_EQ(cfg.api_ip_private, std::string(host) == kPrivateHost) << host;
    tunnelless_release(t);
  }
  EXPECT_EQ(g_net->office->requests().size(), 2u);
}

TEST_F(TunnellessTestbed, ResolvedAddressSkipsDns) {
  auto a = adapterArgs();
  a.resolved_api_ip = "10.40.0.2";
  auto* t = make(a);
  const size_t before = countOf(dnsLog(), "query[A]");
  ASSERT_EQ(fetch(t), 0);
  EXPECT_EQ(countOf(dnsLog(), "query[A]"), before);
  EXPECT_EQ(g_net->office->requests().size(), 1u);
  tunnelless_release(t);
}

TEST_F(TunnellessTestbed, EdgeletCallbacksFollowTheDocuments) {
  auto* t = make(adapterArgs());
  struct Seen {
    int calls = 0;
    bool last = false;
  } seen;
  ASSERT_EQ(tunnelless_register_on_edgelet_changed_callback(
                t, [](void* ctx, bool internal) {
                  auto* s = static_cast<Seen*>(ctx);
                  ++s->calls;
                  s->last = internal;
                },
                &seen),
            0);
  int rejected = 0;
  ASSERT_EQ(tunnelless_register_on_rejected_report_ids_callback(
                t, [](void* ctx) { ++*static_cast<int*>(ctx); }, &rejected),
            0);
  ASSERT_EQ(fetch(t), 0);
  ASSERT_EQ(fetch(t), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.last);
  json doc = servicesim::officeInfoDocument("internal");
  doc["valid_report_ids"] = false;
  answer(doc);
  ASSERT_EQ(fetch(t), 0);
  EXPECT_EQ(rejected, 1);
  answer(servicesim::officeInfoDocument("external"));
  ASSERT_EQ(fetch(t), 0);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_FALSE(seen.last);
  EXPECT_FALSE(tunnelless_get_dp_enabled(t));
  tunnelless_release(t);
}

}  // namespace
