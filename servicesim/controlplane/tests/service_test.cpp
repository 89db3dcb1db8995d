// The control plane's request rules on the service itself, and the control
// plane embedded in a Simulator across a restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <zavo/servicesim/control_plane.hpp>
#include <zavo/testbed/process.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zavo::servicesim;

std::string publicPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return pem;
}

json info() {
  return {{"osName", "Linux"},  {"osVersion", "12"},          {"machineName", "m"},        {"systemBootTimeEpoch", 1},
          {"version", "1"},     {"compilationDatetime", ""},  {"loggedInUser", nullptr},   {"compilationGitCommit", ""},
          {"macAddress", "aa"}, {"userId", nullptr},          {"userEmail", "a@b"},        {"ip", nullptr}};
}

fs::path tempDir(const std::string& what) {
  static int n = 0;
  fs::path d = fs::temp_directory_path() / ("zavo-cp-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::create_directories(d);
  return d;
}

class ServiceRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir("svc");
    ControlPlaneSpec spec;
    spec.tokens["tok"] = 9;
    service_ = std::make_unique<ControlPlaneService>(spec, std::make_shared<ClientCa>(dir_), "https://127.0.0.1:1");
    CpResponse r = post("/api/endpoint-registration/registration/startSdp", startBody(publicPem(EVP_EC_gen("P-256"))));
    ASSERT_EQ(r.status, 200u) << r.body;
    json d = service_->describe()["endpoints"][0];
    peer_.present = peer_.verified = true;
    peer_.endpointId = d["id"];
    peer_.agentId = d["agent"];
    peer_.serial = d["certificates"][0]["serial"];
  }
  void TearDown() override { fs::remove_all(dir_); }

  static json startBody(const std::string& key) {
    return {{"token", "tok"}, {"accountId", "9"},  {"agentID", "agent"}, {"publicKey", key},  {"osName", "L"},
            {"osVersion", "1"}, {"machineName", "m"}, {"userName", nullptr}, {"version", "1"}};
  }

  CpResponse call(const std::string& method, const std::string& target, const json& body, bool cert = true) {
    CpRequest r;
    r.method = method;
    r.target = target;
    r.body = body.is_null() ? "" : body.dump();
    if (cert) r.peer = peer_;
    return service_->handle(r);
  }
  CpResponse post(const std::string& target, const json& body, bool cert = false) {
    return call("POST", target, body, cert);
  }

  fs::path dir_;
  std::unique_ptr<ControlPlaneService> service_;
  PeerCertificate peer_;
};

TEST_F(ServiceRules, RequestsAreReadStrictlyByType) {
  json status = {{"endpointInfo", info()}, {"blades", {{{"type", 3}, {"status", json::object()}}}}};
  json events = {{"endpointInfo", info()},
                 {"blades", {{{"type", 1}, {"events", {{{"type", 1}, {"body", nullptr}, {"timestamp", 1}}}}}}}};
  json patchBody = {{"updateSyncIndex", 1}, {"stage", "DONE"}, {"terminationAck", false}, {"timestamp", 5},
                    {"message", {{"type", "error"}, {"data", {{"error_code", 3}}}}}};
  ASSERT_EQ(service_->control({{"cmd", "cp_action"}, {"endpoint", peer_.endpointId}, {"type", "T"}, {"id", "a1"}})
                ->at("ok"),
            true);
  auto with = [](json j, const json::json_pointer& p, const json& v) {
    if (v.is_discarded()) {
      j[p.parent_pointer()].erase(p.back());
    } else {
      j[p] = v;
    }
    return j;
  };
  const json gone = json::value_t::discarded;
  struct Case {
    const char* what;
    const char* target;
    const char* method;
    json body;
    unsigned status;
    const char* error;  // part of the failure envelope's text
  } cases[] = {
      {"status ok", "/api/online/status", "POST", status, 200, nullptr},
      {"no endpointInfo", "/api/online/status", "POST", with(status, "/endpointInfo"_json_pointer, gone), 400, "endpointInfo"},
      {"userId text", "/api/online/status", "POST", with(status, "/endpointInfo/userId"_json_pointer, "7"), 400, "userId"},
      {"ip over 32 bits", "/api/online/status", "POST", with(status, "/endpointInfo/ip"_json_pointer, 4294967296ull), 400, "ip"},
      {"boot time text", "/api/online/status", "POST", with(status, "/endpointInfo/systemBootTimeEpoch"_json_pointer, "1"), 400, "systemBootTimeEpoch"},
      {"blades object", "/api/online/status", "POST", with(status, "/blades"_json_pointer, json::object()), 400, "blades"},
      {"blade without type", "/api/online/status", "POST", with(status, "/blades/0/type"_json_pointer, gone), 400, "type"},
      {"events ok", "/api/events", "POST", events, 200, nullptr},
      {"event without timestamp", "/api/events", "POST", with(events, "/blades/0/events/0/timestamp"_json_pointer, gone), 400, "timestamp"},
      {"event type negative", "/api/events", "POST", with(events, "/blades/0/events/0/type"_json_pointer, -1), 400, "type"},
      {"patch ok", "/api/actions/a1", "PATCH", patchBody, 200, nullptr},
      {"patch message without type", "/api/actions/a1", "PATCH", with(patchBody, "/message/type"_json_pointer, gone), 400, "type"},
      {"patch ack text", "/api/actions/a1", "PATCH", with(patchBody, "/terminationAck"_json_pointer, "false"), 400, "terminationAck"},
      {"patch unknown action", "/api/actions/zz", "PATCH", patchBody, 404, "Action status not found"},
      {"done without deviceId", "/api/endpoint-registration/registration/doneSdp", "POST", json::object(), 400, "deviceId"},
      {"renew without key", "/api/endpoint-registration/certificate/renew/start", "POST", json{{"publicKey", 5}}, 400, "publicKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CpResponse r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body);
    if (c.error) {
      EXPECT_EQ(j["isSuccessful"], false);
      EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << j.dump();
    }
  }
}

TEST_F(ServiceRules, StartChecksKeysAgentAndUserName) {
  struct Case {
    const char* what;
    json body;
    unsigned status;
  } cases[] = {
      {"RSA 2048", startBody(publicPem(EVP_RSA_gen(2048))), 200},
      {"RSA 1024", startBody(publicPem(EVP_RSA_gen(1024))), 400},
      {"EC P-384", startBody(publicPem(EVP_EC_gen("P-384"))), 400},
      {"not PEM", startBody("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"), 400},
      {"userName number", [] { json b = startBody(""); b["userName"] = 1; return b; }(), 400},
      {"agent too long", [] { json b = startBody(publicPem(EVP_EC_gen("P-256"))); b["agentID"] = std::string(65, 'a'); return b; }(), 400},
      {"version missing", [] { json b = startBody(""); b.erase("version"); return b; }(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CpResponse r = post("/api/endpoint-registration/registration/startSdp", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["isSuccessful"], c.status == 200);
  }
}

TEST_F(ServiceRules, CertificatesOfUnknownEndpointsAreRefused) {
  const json status = {{"endpointInfo", info()}, {"blades", json::array()}};
  EXPECT_EQ(call("POST", "/api/online/status", status).status, 200u);
  PeerCertificate real = peer_;
  peer_.endpointId = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(call("POST", "/api/online/status", status).status, 403u);
  peer_ = real;
  peer_.serial = "01";  // not one this endpoint was issued
  EXPECT_EQ(call("POST", "/api/online/status", status).status, 403u);
  peer_ = real;
  ASSERT_EQ(service_->control({{"cmd", "cp_reset"}})->at("ok"), true);
  EXPECT_EQ(call("POST", "/api/online/status", status).status, 403u);
  EXPECT_TRUE(service_->describe()["endpoints"].empty());
}

TEST_F(ServiceRules, ControlRequestsRefuseBadArguments) {
  const std::string e = peer_.endpointId;
  const json cases[] = {
      {{"cmd", "cp_action"}, {"endpoint", "nope"}, {"type", "T"}},
      {{"cmd", "cp_action"}, {"endpoint", e}, {"type", "T"}, {"hash", "odd"}},
      {{"cmd", "cp_action"}, {"endpoint", e}, {"type", "T"}, {"id", "a/b"}},
      {{"cmd", "cp_notify"}, {"endpoint", e}, {"blade", "CAR"}, {"text", "x"}},
      {{"cmd", "cp_notify"}, {"endpoint", e}, {"blade", 1}, {"text", ""}},
      {{"cmd", "cp_token"}, {"token", ""}, {"account", 1}},
      {{"cmd", "cp_token"}, {"token", "t"}, {"account", "1"}},
      {{"cmd", "cp_upload_status"}, {"statuses", {200, 700}}},
      {{"cmd", "cp_upload_status"}, {"statuses", json::array()}},
      {{"cmd", "cp_cert_validity"}, {"validity", "decade"}},
      {{"cmd", "cp_fault"}, {"route", "status"}, {"fault", {{"mode", "explode"}}}},
      {{"cmd", "cp_fault"}, {"route", "nowhere"}, {"fault", {{"mode", "close"}}}},
      {{"cmd", "cp_fault"}, {"route", "status"}, {"fault", {{"mode", "missing"}}}},
      {{"cmd", "cp_whatever"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    std::optional<json> r;
    try {
      r = service_->control(c);
    } catch (const std::exception& ex) {
      r = json{{"ok", false}, {"error", ex.what()}};  // the simulator turns a throw into this
    }
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], false);
  }
  EXPECT_FALSE(service_->control({{"cmd", "sessions"}}));
}

TEST(ControlPlaneSpecTest, BadValuesNameTheKey) {
  struct Case {
    json j;
    const char* want;
  } cases[] = {
      {{{"address", "cp.example"}}, "address"},
      {{{"host", "a,DNS:evil"}}, "host"},
      {{{"port", 70000}}, "port"},
      {{{"tokens", {{"t", "one"}}}}, "tokens"},
      {{{"cert_validity", "decade"}}, "cert_validity"},
      {{{"cert_validity", {{"not_before_sec", 10}, {"not_after_sec", 5}}}}, "cert_validity"},
      {{{"action_hash_key", "0123456789A"}}, "action_hash_key"},
      {{{"log_upload_secret", "short"}}, "log_upload_secret"},
      {{{"urls", {{"onlineUrl", "x"}}}}, "urls"},
      {{{"urls", {{"eventsServiceUrl", 5}}}}, "urls"},
      {{{"faults", {{"status", {{"mode", "delay"}, {"ms", -1}}}}}}, "faults"},
      {{{"faults", {{"elsewhere", {{"mode", "close"}}}}}}, "faults"},
  };
  for (const auto& c : cases) {
    try {
      ControlPlaneSpec::fromJson(c.j);
      ADD_FAILURE() << "accepted " << c.j.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  ControlPlaneSpec s = ControlPlaneSpec::fromJson({{"address", "198.18.3.2"}});
  EXPECT_EQ(s.host, "198.18.3.2");
  EXPECT_EQ(s.actionHashKey.size(), 10u);
  EXPECT_EQ(s.logUploadSecret.size(), 12u);
}

TEST(ControlPlaneHashes, MatchTheirDefinitions) {
  // HMAC-SHA-256 of "1:e:a" under "0123456789", and SHA-256 of "s:/p", computed apart.
  EXPECT_EQ(ControlPlaneService::actionHash("0123456789", 1, "e", "a"),
            zavo::testbed::runChecked({"sh", "-c", "printf %s 1:e:a | openssl dgst -sha256 -binary -hmac 0123456789 | base64 | tr -d '\\n'"}));
  EXPECT_EQ(ControlPlaneService::uploadVerify("s", "/p"),
            zavo::testbed::runChecked({"sh", "-c", "printf %s s:/p | openssl dgst -sha256 -binary | base64 | tr -d '\\n'"}));
  EXPECT_EQ(ControlPlaneService::actionHash("0123456789", -5, "", "a").size(), 44u);
}

// Embedded in a Simulator: control through sim.control(), and a certificate
// issued before a restart still names a known endpoint after it.
TEST(ControlPlaneEmbedded, CertificatesSurviveARestart) {
  spdlog::default_logger();  // the registry is made on this thread first
  const fs::path dir = tempDir("embedded");
  const fs::path certs = dir / "certs";
  auto simulator = [&](std::shared_ptr<ControlPlane>* cp) {
    SimulatorOptions o;
    o.scenario = Scenario::fromJson({{"pops", {{{"address", "127.0.0.1"}, {"udp_ports", {0}}, {"tcp_ports", {0}}}}}});
    o.certDir = certs;
    *cp = attachControlPlane(o, ControlPlaneSpec::fromJson({{"tokens", {{"tok", 3}}}}));
    return std::make_unique<Simulator>(o);
  };
  auto curl = [&](const std::string& url, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", (certs / "root.pem").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return zavo::testbed::run(argv);
  };
  const std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
  zavo::testbed::runChecked({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
  const std::string pub = zavo::testbed::runChecked({"openssl", "pkey", "-in", key, "-pubout"});
  std::string endpoint;
  {
    std::shared_ptr<ControlPlane> cp;
    auto sim = simulator(&cp);
    sim->start();
    json body = {{"token", "tok"},   {"accountId", "3"},  {"agentID", "agent-e"}, {"publicKey", pub},
                 {"osName", "L"},    {"osVersion", "1"},  {"machineName", "m"},   {"userName", nullptr},
                 {"version", "1"}};
    std::ofstream(dir / "start.json") << body.dump();
    auto r = curl(cp->url() + "/api/endpoint-registration/registration/startSdp",
                  {"-X", "POST", "--data-binary", "@" + (dir / "start.json").string()});
    json a = json::parse(r.output, nullptr, false);
    ASSERT_TRUE(a.is_object() && a.value("isSuccessful", false)) << r.output;
    std::ofstream(cert) << a["certificate"].get<std::string>();
    endpoint = a["endpointID"];
    json d = sim->control({{"cmd", "control_plane"}});
    ASSERT_EQ(d["ok"], true);
    EXPECT_EQ(d["control_plane"]["endpoints"][0]["id"], endpoint);
    // PoP control requests still reach the PoPs.
    EXPECT_EQ(sim->control({{"cmd", "pops"}})["ok"], true);
    sim->stop();
  }
  std::shared_ptr<ControlPlane> cp;
  auto sim = simulator(&cp);
  sim->start();
  std::ofstream(dir / "status.json") << json{{"endpointInfo", info()}, {"blades", json::array()}}.dump();
  auto r = curl(cp->url() + "/api/online/status",
                {"-X", "POST", "--data-binary", "@" + (dir / "status.json").string(), "--cert", cert, "--key", key});
  EXPECT_EQ(r.output, R"({"blades":[]})");
  json d = sim->control({{"cmd", "control_plane"}});
  ASSERT_EQ(d["control_plane"]["endpoints"].size(), 1u);
  EXPECT_EQ(d["control_plane"]["endpoints"][0]["status_count"], 1);
  EXPECT_EQ(sim->control({{"cmd", "cp_notify"}, {"endpoint", endpoint}, {"blade", "SDP"}, {"text", "x"}})["ok"], true);
  sim->stop();
  fs::remove_all(dir);
}

}  // namespace
