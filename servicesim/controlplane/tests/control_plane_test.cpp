// The control plane through the running program: `zavo-servicesim run` with a
// scenario, driven by curl and openssl as a client and an administrator would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zavo/servicesim/control_plane.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/process.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zavo::testbed::run;

constexpr const char* kToken = "tok-7f3a9c2e51";
constexpr const char* kHashKey = "k3y-hmac-9";      // 10 characters
constexpr const char* kSecret = "upl0ad-s3cr8";     // 12 characters
constexpr int64_t kAccount = 4242;

const std::string kBin = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim";

struct Http {
  int status = 0;
  std::string body;
  int exitCode = 0;
  std::string raw;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json endpointInfo() {
  return {{"osName", "Debian GNU/Linux"}, {"osVersion", "12"},         {"machineName", "host-1"},
          {"systemBootTimeEpoch", 1700000000}, {"version", "1.2.3"},   {"compilationDatetime", ""},
          {"loggedInUser", "alice"},          {"compilationGitCommit", ""}, {"macAddress", nullptr},
          {"userId", 7},                      {"userEmail", nullptr},  {"ip", 3232235777u}};
}

// One `zavo-servicesim run` with a control plane, in a folder of its own.
class Program {
 public:
  explicit Program(json controlPlane = json::object(), const std::string& netns = "") {
    dir_ = fs::temp_directory_path() / ("zavo-cp-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(dir_);
    json cp = {{"tokens", {{kToken, kAccount}}}, {"action_hash_key", kHashKey}, {"log_upload_secret", kSecret}};
    cp.merge_patch(controlPlane);
    if (!netns.empty()) cp["netns"] = netns;
    json scenario = {{"pops", {{{"address", "127.0.0.1"}, {"udp_ports", {0}}, {"tcp_ports", {0}}}}},
                     {"control_plane", cp}};
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    sock_ = (dir_ / "ctl.sock").string();
    proc_ = zavo::testbed::BackgroundProcess({kBin, "run", "--scenario", (dir_ / "scenario.json").string(),
                                              "--cert-dir", (dir_ / "certs").string(), "--control", sock_},
                                             (dir_ / "log").string());
    ready_ = zavo::testbed::waitFor(
        [&] {
          const std::string log = proc_.log();
          const auto hit = log.find("\"ready\":true");
          if (hit == std::string::npos) return false;
          auto pos = log.rfind('\n', hit);
          pos = pos == std::string::npos ? 0 : pos + 1;
          readyLine_ = json::parse(log.substr(pos, log.find('\n', hit) - pos), nullptr, false);
          return !readyLine_.is_discarded();
        },
        std::chrono::seconds(30));
  }
  ~Program() {
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  std::string url() const { return readyLine_.value("control_plane", ""); }
  std::string root() const { return (dir_ / "certs" / "root.pem").string(); }
  std::string clientCa() const { return (dir_ / "certs" / "client-ca.pem").string(); }
  fs::path dir() const { return dir_; }
  std::string log() { return proc_.log(); }

  // curl against the control plane; `extra` may add --cert/--key, -H, ...
  Http curl(const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::string> extra = {}, const std::string& base = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", root(), "-X", method,
                                     "-o", (dir_ / "body").string(), "-w", "%{http_code}"};
    if (!body.empty()) {
      std::ofstream(dir_ / "request") << body;
      argv.push_back("--data-binary");
      argv.push_back("@" + (dir_ / "request").string());
      argv.push_back("-H");
      argv.push_back("Content-Type: application/json");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back((base.empty() ? url() : base) + path);
    std::error_code ec;
    fs::remove(dir_ / "body", ec);
    auto r = run(argv, std::chrono::seconds(30));
    Http h;
    h.exitCode = r.exitCode;
    h.raw = r.output;
    h.status = std::atoi(r.output.c_str());
    h.body = slurp(dir_ / "body");
    return h;
  }

  json ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {kBin, "ctl", "--control", sock_});
    auto r = run(args);
    json j = json::parse(r.output, nullptr, false);
    return j.is_discarded() ? json{{"ok", false}, {"output", r.output}} : j;
  }

  // A key made by openssl genpkey ("rsa" 2048 or "ec" P-256); returns the
  // private key file and the public key PEM text.
  std::pair<std::string, std::string> key(const std::string& kind, const std::string& name) {
    const std::string priv = (dir_ / (name + ".key")).string(), pub = (dir_ / (name + ".pub")).string();
    if (kind == "rsa")
      run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv});
    else
      run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", priv});
    run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub});
    return {priv, slurp(pub)};
  }

  struct Registered {
    std::string endpoint, cert, key;
    json answer;
  };
  // startSdp with a fresh key; the certificate is written beside the key.
  Registered registerEndpoint(const std::string& kind = "ec", const std::string& agent = "agent-1") {
    const std::string name = agent + "-" + kind;
    auto [priv, pub] = key(kind, name);
    json body = {{"token", kToken},      {"accountId", std::to_string(kAccount)},
                 {"agentID", agent},     {"publicKey", pub},
                 {"osName", "Debian GNU/Linux"}, {"osVersion", "12"},
                 {"machineName", "host-1"}, {"userName", nullptr},
                 {"version", "1.2.3"}};
    Http h = curl("POST", "/api/endpoint-registration/registration/startSdp", body.dump());
    Registered r;
    r.answer = json::parse(h.body, nullptr, false);
    r.key = priv;
    r.cert = (dir_ / (name + ".crt")).string();
    if (r.answer.is_object() && r.answer.value("isSuccessful", false)) {
      r.endpoint = r.answer["endpointID"];
      std::ofstream(r.cert) << r.answer["certificate"].get<std::string>();
    }
    return r;
  }

  std::vector<std::string> with(const Registered& r) { return {"--cert", r.cert, "--key", r.key}; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path dir_;
  std::string sock_;
  zavo::testbed::BackgroundProcess proc_;
  json readyLine_;
  bool ready_ = false;
};

json endpointOf(Program& p, const std::string& id) {
  const json all = p.ctl({"cp"});
  for (const auto& e : all["control_plane"]["endpoints"])
    if (e["id"] == id) return e;
  return nullptr;
}

std::string shell(const std::string& script) {
  auto r = run({"sh", "-c", script});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(ControlPlaneProgram, RegionLookupAnswersNineAddressesHere) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  EXPECT_EQ(p.url().rfind("https://127.0.0.1:", 0), 0u) << p.url();
  json req = {{"accountId", "4242"}, {"allow_default_urls", false}, {"env", "test"},
              {"force", false},      {"token", "any-non-empty"},   {"type", 0}};
  Http h = p.curl("POST", "/api/endpoint-registration/region/sdp", req.dump());
  ASSERT_EQ(h.status, 200) << h.raw << h.body;
  json a = json::parse(h.body);
  EXPECT_EQ(a["isSuccessful"], true);
  ASSERT_EQ(a["urls"].size(), 9u);
  for (auto it = a["urls"].begin(); it != a["urls"].end(); ++it)
    EXPECT_EQ(it.value().get<std::string>().rfind(p.url(), 0), 0u) << it.key();
  EXPECT_EQ(a["urls"]["registrationServiceUrl"], p.url());
  EXPECT_EQ(a["urls"]["certifiedRegistrationServiceUrl"], p.url());
  EXPECT_EQ(a["urls"]["onlineServiceUrl"], p.url() + "/api/online/status");
  EXPECT_EQ(a["urls"]["eventsServiceUrl"], p.url() + "/api/events");
  EXPECT_EQ(a["urls"]["actionsServiceUrl"], p.url() + "/api/actions");
  EXPECT_EQ(a["urls"]["logUploadServiceUrl"], p.url() + "/api/logs");
  // An empty token gets the failure envelope; a mistyped member 400.
  req["token"] = "";
  h = p.curl("POST", "/api/endpoint-registration/region/sdp", req.dump());
  EXPECT_EQ(json::parse(h.body)["isSuccessful"], false) << h.body;
  req["token"] = "t";
  req["type"] = "0";
  h = p.curl("POST", "/api/endpoint-registration/region/sdp", req.dump());
  EXPECT_EQ(h.status, 400);
  EXPECT_NE(h.body.find("'type'"), std::string::npos) << h.body;
  EXPECT_EQ(p.curl("GET", "/connectivity-check").status, 200);
  EXPECT_EQ(p.curl("GET", "/nowhere").status, 404);
  EXPECT_EQ(p.curl("POST", "/api/endpoint-registration/check-connection").status, 200);
}

TEST(ControlPlaneProgram, ScenarioUrlsOverrideTheBuiltAddresses) {
  Program p(json{{"urls", {{"actionsServiceUrl", ""}}}});
  ASSERT_TRUE(p.ready()) << p.log();
  json req = {{"accountId", "1"}, {"allow_default_urls", false}, {"env", "test"},
              {"force", false},   {"token", "t"},                {"type", 0}};
  json a = json::parse(p.curl("POST", "/api/endpoint-registration/region/sdp", req.dump()).body);
  EXPECT_EQ(a["urls"]["actionsServiceUrl"], "");
  EXPECT_EQ(a["urls"]["eventsServiceUrl"], p.url() + "/api/events");
}

// startSdp with openssl's keys, the issued certificate read back with
// openssl, doneSdp and renewal with curl's client certificate.
TEST(ControlPlaneProgram, RegistrationIssuesCertificatesForBothKeyKinds) {
  struct Case {
    const char* kind;
    const char* validity;
    long validForAtLeast, expiredWithin;  // seconds, for openssl -checkend
  } cases[] = {{"rsa", "year", 364L * 86400, 366L * 86400}, {"ec", "short", 29L * 86400, 31L * 86400}};
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(p.ctl({"cp-cert-validity", c.validity})["ok"], true);
    const std::string agent = std::string("agent-") + c.kind;
    auto r = p.registerEndpoint(c.kind, agent);
    ASSERT_FALSE(r.endpoint.empty()) << r.answer.dump();
    EXPECT_EQ(r.answer["accountID"], kAccount);
    EXPECT_EQ(r.answer["error"], "");
    EXPECT_EQ(r.endpoint.size(), 36u);  // a UUID
    const std::string subject = shell("openssl x509 -in " + r.cert + " -noout -subject");
    EXPECT_NE(subject.find("CN = " + agent), std::string::npos) << subject;
    EXPECT_NE(subject.find("UID = " + r.endpoint), std::string::npos) << subject;
    EXPECT_NE(shell("openssl x509 -in " + r.cert + " -noout -ext extendedKeyUsage").find("TLS Web Client Authentication"),
              std::string::npos);
    EXPECT_EQ(shell("openssl x509 -in " + r.cert + " -noout -text | grep -c 'Version: 3'"), "1");
    EXPECT_EQ(run({"openssl", "x509", "-in", r.cert, "-noout", "-checkend", std::to_string(c.validForAtLeast)}).exitCode, 0);
    EXPECT_NE(run({"openssl", "x509", "-in", r.cert, "-noout", "-checkend", std::to_string(c.expiredWithin)}).exitCode, 0);
    EXPECT_NE(shell("openssl verify -CAfile " + p.clientCa() + " " + r.cert).find(": OK"), std::string::npos);
    // The certificate carries the posted key.
    EXPECT_EQ(shell("openssl x509 -in " + r.cert + " -noout -pubkey"), shell("openssl pkey -in " + r.key + " -pubout"));

    Http done = p.curl("POST", "/api/endpoint-registration/registration/doneSdp", R"({"deviceId":"dev-)" +
                       std::string(c.kind) + "\"}", p.with(r));
    ASSERT_EQ(done.status, 200) << done.raw << done.body;
    EXPECT_EQ(json::parse(done.body), (json{{"isSuccessful", true}, {"error", ""}}));
    json e = endpointOf(p, r.endpoint);
    EXPECT_EQ(e["device_id"], std::string("dev-") + c.kind);
    EXPECT_EQ(e["agent"], agent);
    EXPECT_EQ(e["account"], kAccount);

    // Renewal: a new serial for the same endpoint, for the newly posted key.
    auto [priv2, pub2] = p.key(c.kind, agent + "-renewed");
    Http renew = p.curl("POST", "/api/endpoint-registration/certificate/renew/start", json{{"publicKey", pub2}}.dump(),
                        p.with(r));
    ASSERT_EQ(renew.status, 200) << renew.body;
    json ra = json::parse(renew.body);
    ASSERT_EQ(ra["isSuccessful"], true);
    Program::Registered renewed{r.endpoint, (p.dir() / (agent + "-renewed.crt")).string(), priv2, ra};
    std::ofstream(renewed.cert) << ra["certificate"].get<std::string>();
    e = endpointOf(p, r.endpoint);
    ASSERT_EQ(e["certificates"].size(), 2u);
    EXPECT_NE(e["certificates"][0]["serial"], e["certificates"][1]["serial"]);
    EXPECT_EQ(e["certificates"][1]["newest"], true);
    EXPECT_EQ(shell("openssl x509 -in " + renewed.cert + " -noout -serial"),
              "serial=" + e["certificates"][1]["serial"].get<std::string>());
    EXPECT_NE(shell("openssl x509 -in " + renewed.cert + " -noout -subject").find("UID = " + r.endpoint),
              std::string::npos);
    // doneSdp wants the endpoint's newest certificate.
    EXPECT_EQ(p.curl("POST", "/api/endpoint-registration/registration/doneSdp", R"({"deviceId":"x"})", p.with(r)).status,
              403);
    EXPECT_EQ(p.curl("POST", "/api/endpoint-registration/registration/doneSdp", R"({"deviceId":"y"})",
                     p.with(renewed)).status, 200);
  }
}

TEST(ControlPlaneProgram, TokensAreCheckedByTheStartExchange) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  auto [priv, pub] = p.key("ec", "k");
  auto start = [&](const std::string& path, const std::string& token, const std::string& account) {
    json body = {{"token", token},   {"accountId", account}, {"agentID", "a"},  {"publicKey", pub},
                 {"osName", "L"},    {"osVersion", "1"},     {"machineName", "m"}, {"userName", "u"},
                 {"version", "1"}};
    Http h = p.curl("POST", "/api/endpoint-registration/registration/" + path, body.dump());
    json j = json::parse(h.body, nullptr, false);
    return j.is_object() ? j : json{{"raw", h.body}};
  };
  EXPECT_EQ(start("startSdp", "unknown-token", "4242"), (json{{"isSuccessful", false}, {"error", "Token not found"}}));
  EXPECT_EQ(start("startSdp", kToken, "999")["isSuccessful"], false);
  EXPECT_EQ(start("startSdp", kToken, "")["isSuccessful"], false);  // "" only on the plain exchange
  EXPECT_EQ(start("start", kToken, "")["isSuccessful"], true);
  ASSERT_EQ(p.ctl({"cp-token", "added-token-1", "77"})["ok"], true);
  json added = start("start", "added-token-1", "77");
  EXPECT_EQ(added["accountID"], 77);
  ASSERT_EQ(p.ctl({"cp-token", "added-token-1", "--remove"})["ok"], true);
  EXPECT_EQ(start("start", "added-token-1", "77")["error"], "Token not found");
  // Keys the service does not take.
  const std::string weak = (p.dir() / "weak.key").string();
  run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", weak});
  const std::string weakPub = shell("openssl pkey -in " + weak + " -pubout");
  json body = {{"token", kToken},   {"accountId", "4242"},  {"agentID", "a"},     {"publicKey", weakPub + "\n"},
               {"osName", "L"},     {"osVersion", "1"},     {"machineName", "m"}, {"userName", nullptr},
               {"version", "1"}};
  Http h = p.curl("POST", "/api/endpoint-registration/registration/startSdp", body.dump());
  EXPECT_EQ(h.status, 400);
  EXPECT_NE(h.body.find("2048"), std::string::npos) << h.body;
}

TEST(ControlPlaneProgram, CertifiedRoutesWantACertificateOfTheClientCa) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  auto r = p.registerEndpoint();
  ASSERT_FALSE(r.endpoint.empty());
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"GET", "/api/endpoint-registration/region/refresh/sdp"},
                {"POST", "/api/endpoint-registration/registration/doneSdp"},
                {"POST", "/api/endpoint-registration/certificate/renew/start"},
                {"POST", "/api/online/status"},
                {"POST", "/api/events"},
                {"GET", "/api/actions?blade=CORE"},
                {"PATCH", "/api/actions/some-id"}};
  // A certificate of another CA, made with openssl.
  const std::string otherKey = (p.dir() / "other.key").string(), otherCert = (p.dir() / "other.crt").string();
  ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", otherKey, "-out", otherCert,
                 "-subj", "/CN=agent-1", "-days", "1"}).exitCode, 0);
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.path);
    Http none = p.curl(rt.method, rt.path, "{}");
    EXPECT_EQ(none.status, 400);
    EXPECT_NE(none.body.find("No required SSL certificate was sent"), std::string::npos) << none.body;
    Http other = p.curl(rt.method, rt.path, "{}", {"--cert", otherCert, "--key", otherKey});
    EXPECT_EQ(other.status, 400);
    EXPECT_NE(other.body.find("The SSL certificate error"), std::string::npos) << other.body;
  }
  // The refresh with the right certificate answers like the lookup.
  Http refresh = p.curl("GET", "/api/endpoint-registration/region/refresh/sdp", "", p.with(r));
  ASSERT_EQ(refresh.status, 200);
  EXPECT_EQ(json::parse(refresh.body)["urls"].size(), 9u);
  // An expired certificate of our own CA is an error as well; one not yet valid too.
  for (const char* v : {"expired", "not_yet_valid"}) {
    ASSERT_EQ(p.ctl({"cp-cert-validity", v})["ok"], true);
    auto bad = p.registerEndpoint("ec", std::string("agent-") + v);
    ASSERT_FALSE(bad.endpoint.empty());
    Http h = p.curl("GET", "/api/endpoint-registration/region/refresh/sdp", "", p.with(bad));
    EXPECT_EQ(h.status, 400) << v;
    EXPECT_NE(h.body.find("The SSL certificate error"), std::string::npos) << v;
  }
  // The requests are listed with their certificate subject and answer.
  json requests = p.ctl({"cp"})["control_plane"]["requests"];
  bool seen = false;
  for (const auto& q : requests)
    if (q["route"] == "region_refresh" && q["status"] == 200 && q["cert_subject"] == "agent-1") seen = true;
  EXPECT_TRUE(seen) << requests.dump();
}

TEST(ControlPlaneProgram, StatusEventsActionsAndNotifications) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  auto r = p.registerEndpoint();
  ASSERT_FALSE(r.endpoint.empty());
  const json doc = {{"endpointInfo", endpointInfo()},
                    {"blades", {{{"type", 1}, {"status", {{"@type", "proto.control_plane.core.Status"}, {"test_field", 123}}}}}}};
  auto status = [&] {
    Http h = p.curl("POST", "/api/online/status", doc.dump(), p.with(r));
    EXPECT_EQ(h.status, 200) << h.body;
    return json::parse(h.body, nullptr, false);
  };
  EXPECT_EQ(status(), (json{{"blades", json::array()}}));
  EXPECT_EQ(endpointOf(p, r.endpoint)["status"], doc);

  // An action: pending for its blade, fetched with its hash, new until its first PATCH.
  json made = p.ctl({"cp-action", json{{"endpoint", r.endpoint}, {"application", "CORE"}, {"type", "UPLOAD_LOGS"},
                                       {"params", {{"collectDump", false}}}}.dump()});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["action"]["id"];
  EXPECT_EQ(status(), (json{{"blades", {{{"type", 1}, {"notifications", {"actionsPending"}}}}}}));
  Http fetch = p.curl("GET", "/api/actions?blade=CORE,SDP", "", p.with(r));
  ASSERT_EQ(fetch.status, 200) << fetch.body;
  json fetched = json::parse(fetch.body);
  ASSERT_EQ(fetched["newActions"].size(), 1u);
  const json action = fetched["newActions"][0];
  EXPECT_EQ(action["id"], id);
  EXPECT_EQ(action["type"], "UPLOAD_LOGS");
  EXPECT_EQ(action["application"], "CORE");
  EXPECT_TRUE(action["createdAt"].is_number_integer());
  EXPECT_TRUE(action["createdBy"].is_number());
  EXPECT_EQ(fetched["terminateActions"], json::array());
  const std::string message = std::to_string(kAccount) + ":" + r.endpoint + ":" + id;
  EXPECT_EQ(action["hash"], shell("printf %s '" + message + "' | openssl dgst -sha256 -binary -hmac '" + kHashKey +
                                  "' | base64"));
  // Fetching for other blades finds nothing.
  EXPECT_EQ(json::parse(p.curl("GET", "/api/actions?blade=EPP", "", p.with(r)).body)["newActions"], json::array());
  EXPECT_EQ(p.curl("GET", "/api/actions?blade=CORE,NOPE", "", p.with(r)).status, 400);
  EXPECT_EQ(p.curl("GET", "/api/actions", "", p.with(r)).status, 400);

  const json update = {{"updateSyncIndex", 1}, {"stage", "DELIVERED"}, {"terminationAck", false},
                       {"timestamp", 1700000000123}, {"message", nullptr}};
  Http patched = p.curl("PATCH", "/api/actions/" + id, update.dump(), p.with(r));
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json::parse(patched.body), (json{{"isSuccessful", true}, {"error", ""}}));
  Http unknown = p.curl("PATCH", "/api/actions/no-such-action", update.dump(), p.with(r));
  EXPECT_EQ(json::parse(unknown.body), (json{{"isSuccessful", false}, {"error", "Action status not found"}}));
  json bad = update;
  bad["stage"] = "SOMEWHERE";
  EXPECT_EQ(p.curl("PATCH", "/api/actions/" + id, bad.dump(), p.with(r)).status, 400);
  json e = endpointOf(p, r.endpoint);
  ASSERT_EQ(e["actions"].size(), 1u);
  ASSERT_EQ(e["actions"][0]["patches"].size(), 1u);
  EXPECT_EQ(e["actions"][0]["patches"][0]["update"], update);
  EXPECT_EQ(e["actions"][0]["delivered"], true);
  EXPECT_EQ(json::parse(p.curl("GET", "/api/actions?blade=CORE", "", p.with(r)).body)["newActions"], json::array());
  EXPECT_EQ(status(), (json{{"blades", json::array()}}));

  // Hash forms a client must refuse.
  struct HashCase {
    const char* mode;
  } hashCases[] = {{"missing"}, {"wrong"}, {"hex"}};
  for (const auto& hc : hashCases) {
    json a = p.ctl({"cp-action", json{{"endpoint", r.endpoint}, {"application", "SDP"}, {"type", "X"},
                                      {"hash", hc.mode}}.dump()});
    ASSERT_EQ(a["ok"], true) << a.dump();
    const std::string aid = a["action"]["id"];
    const std::string right = shell("printf %s '" + std::to_string(kAccount) + ":" + r.endpoint + ":" + aid +
                                    "' | openssl dgst -sha256 -binary -hmac '" + kHashKey + "' | base64");
    json got = json::parse(p.curl("GET", "/api/actions?blade=SDP", "", p.with(r)).body)["newActions"].back();
    if (std::string(hc.mode) == "missing") {
      EXPECT_FALSE(got.contains("hash"));
    } else if (std::string(hc.mode) == "hex") {
      EXPECT_EQ(got["hash"], shell("printf %s '" + std::to_string(kAccount) + ":" + r.endpoint + ":" + aid +
                                   "' | openssl dgst -sha256 -hmac '" + kHashKey + "' | sed 's/.*= //'"));
    } else {
      EXPECT_NE(got["hash"], right);
      EXPECT_EQ(got["hash"].get<std::string>().size(), right.size());
    }
  }
  // The SDP blade now has pending actions.
  EXPECT_EQ(status()["blades"][0]["type"], 3);

  // A notification reaches exactly one status answer, after the pending mark.
  ASSERT_EQ(p.ctl({"cp-notify", r.endpoint, "CORE", "delete"})["ok"], true);
  json first = status();
  int deletes = 0;
  for (const auto& b : first["blades"])
    for (const auto& n : b["notifications"]) deletes += n == "delete" && b["type"] == 1;
  EXPECT_EQ(deletes, 1) << first.dump();
  EXPECT_EQ(status().dump().find("delete"), std::string::npos);

  // A termination goes out once, in terminateActions.
  ASSERT_EQ(p.ctl({"cp-terminate", r.endpoint, id})["ok"], true);
  EXPECT_EQ(json::parse(p.curl("GET", "/api/actions?blade=CORE", "", p.with(r)).body)["terminateActions"],
            json::array({id}));
  EXPECT_EQ(json::parse(p.curl("GET", "/api/actions?blade=CORE", "", p.with(r)).body)["terminateActions"],
            json::array());

  // Events are kept per endpoint and blade.
  json events = {{"endpointInfo", endpointInfo()},
                 {"blades", {{{"type", 1}, {"events", {{{"type", 1}, {"body", {{"k", "v"}}}, {"timestamp", 42}}}}},
                             {{"type", 3}, {"events", {{{"type", 7}, {"body", 5}, {"timestamp", 43}}}}}}}};
  Http ev = p.curl("POST", "/api/events", events.dump(), p.with(r));
  ASSERT_EQ(ev.status, 200) << ev.body;
  EXPECT_EQ(json::parse(ev.body)["isSuccessful"], true);
  e = endpointOf(p, r.endpoint);
  ASSERT_EQ(e["events"].size(), 2u);
  EXPECT_EQ(e["events"][0]["blade"], 1);
  EXPECT_EQ(e["events"][0]["body"], (json{{"k", "v"}}));
  EXPECT_EQ(e["events"][1]["blade"], 3);
  EXPECT_EQ(e["events"][1]["timestamp"], 43);
  json badEvents = events;
  badEvents["blades"][0]["events"][0].erase("timestamp");
  EXPECT_EQ(p.curl("POST", "/api/events", badEvents.dump(), p.with(r)).status, 400);
}

TEST(ControlPlaneProgram, LogUploadsAreVerifiedAndLimited) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  auto verify = [&](const std::string& path) {
    return shell("printf %s '" + std::string(kSecret) + ":" + path + "' | openssl dgst -sha256 -binary | base64");
  };
  const fs::path small = p.dir() / "logs.tar.xz";
  std::ofstream(small) << std::string(1000, 'x');
  auto upload = [&](const std::string& path, const std::string& v, const fs::path& file) {
    return p.curl("POST", path, "", {"--data-binary", "@" + file.string(), "-H", "Content-Type: application/octet-stream",
                                     "-H", "X-Verify: " + v, "-H", "X-Client-Suffix: .xz"});
  };
  const std::string path = "/api/logs/host-1_123.tar.xz/1700000000";
  EXPECT_EQ(upload(path, verify(path), small).status, 200);
  EXPECT_EQ(upload(path, verify("/api/logs/other/1"), small).status, 403);
  EXPECT_EQ(upload(path, "", small).status, 403);
  // 50 MiB and one byte: refused before the body is read.
  const fs::path big = p.dir() / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 52428801);
  Http tooBig = upload(path, verify(path), big);
  EXPECT_EQ(tooBig.status, 413) << tooBig.raw;
  // A sequence of statuses: the last one stays.
  ASSERT_EQ(p.ctl({"cp-upload-status", "503", "200"})["ok"], true);
  EXPECT_EQ(upload(path, verify(path), small).status, 503);
  EXPECT_EQ(upload(path, verify(path), small).status, 200);
  EXPECT_EQ(upload(path, verify(path), small).status, 200);
  json uploads = p.ctl({"cp"})["control_plane"]["uploads"];
  ASSERT_EQ(uploads.size(), 7u) << uploads.dump();
  EXPECT_EQ(uploads[0]["name"], "host-1_123.tar.xz");
  EXPECT_EQ(uploads[0]["seconds"], "1700000000");
  EXPECT_EQ(uploads[0]["suffix"], ".xz");
  EXPECT_EQ(uploads[0]["size"], 1000);
  EXPECT_EQ(uploads[0]["sha256"], shell("sha256sum " + small.string() + " | cut -c1-64"));
  EXPECT_EQ(uploads[1]["verify_ok"], false);
  EXPECT_EQ(uploads[3]["status"], 413);
  EXPECT_EQ(p.curl("POST", "/api/logs/only-a-name", "x").status, 404);
}

TEST(ControlPlaneProgram, SecretsNeverReachTheLogOrTheControlAnswers) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  auto r = p.registerEndpoint();
  ASSERT_FALSE(r.endpoint.empty());
  json req = {{"accountId", "4242"}, {"allow_default_urls", false}, {"env", "test"},
              {"force", false},      {"token", kToken},             {"type", 0}};
  p.curl("POST", "/api/endpoint-registration/region/sdp", req.dump());
  p.ctl({"cp-action", json{{"endpoint", r.endpoint}, {"type", "UPLOAD_LOGS"}}.dump()});
  p.ctl({"cp-token", "second-secret-token", "5"});
  const std::string cp = p.ctl({"cp"}).dump();
  EXPECT_NE(cp.find("\"action_hash_key_length\":10"), std::string::npos);
  EXPECT_NE(cp.find("\"log_upload_secret_length\":12"), std::string::npos);
  for (const std::string& secret : {std::string(kToken), std::string(kHashKey), std::string(kSecret),
                                    std::string("second-secret-token")}) {
    EXPECT_EQ(cp.find(secret), std::string::npos) << secret;
    EXPECT_EQ(p.log().find(secret), std::string::npos) << secret;
    EXPECT_EQ(slurp(p.dir() / "certs" / "control-plane-endpoints.json").find(secret), std::string::npos);
  }
}

// Each fault mode once, on the route where a client would meet it.
TEST(ControlPlaneProgram, FaultModes) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  auto r = p.registerEndpoint();
  ASSERT_FALSE(r.endpoint.empty());
  const std::string regionBody = json{{"accountId", "4242"}, {"allow_default_urls", false}, {"env", "test"},
                                      {"force", false},      {"token", "t"},                {"type", 0}}.dump();
  auto [priv, pub] = p.key("ec", "fault");
  const std::string renewBody = json{{"publicKey", pub}}.dump();
  const std::string statusBody = json{{"endpointInfo", endpointInfo()}, {"blades", json::array()}}.dump();
  const std::string port = p.url().substr(p.url().rfind(':') + 1);
  struct Case {
    const char* route;
    json fault;
    const char* method;
    std::string path, body;
    std::function<void(const Http&)> check;
  } cases[] = {
      {"status", {{"mode", "status"}, {"status", 503}, {"error", "maintenance"}}, "POST", "/api/online/status",
       statusBody,
       [](const Http& h) {
         EXPECT_EQ(h.status, 503);
         EXPECT_EQ(json::parse(h.body), (json{{"isSuccessful", false}, {"error", "maintenance"}}));
       }},
      {"events", {{"mode", "bad_gateway"}}, "POST", "/api/events", "{}",
       [](const Http& h) {
         EXPECT_EQ(h.status, 502);
         EXPECT_NE(h.body.find("<center>nginx</center>"), std::string::npos);
       }},
      {"renew", {{"mode", "missing"}, {"member", "certificate"}}, "POST",
       "/api/endpoint-registration/certificate/renew/start", renewBody,
       [](const Http& h) {
         EXPECT_EQ(h.status, 200);
         json j = json::parse(h.body);
         EXPECT_EQ(j["isSuccessful"], true);
         EXPECT_FALSE(j.contains("certificate"));
       }},
      {"region", {{"mode", "null"}, {"member", "urls"}}, "POST", "/api/endpoint-registration/region/sdp", regionBody,
       [](const Http& h) { EXPECT_TRUE(json::parse(h.body)["urls"].is_null()) << h.body; }},
      {"status", {{"mode", "null"}, {"member", "blades"}}, "POST", "/api/online/status", statusBody,
       [](const Http& h) { EXPECT_TRUE(json::parse(h.body)["blades"].is_null()) << h.body; }},
      {"renew", {{"mode", "double_escaped_pem"}}, "POST", "/api/endpoint-registration/certificate/renew/start",
       renewBody,
       [](const Http& h) {
         const std::string pem = json::parse(h.body)["certificate"];
         EXPECT_EQ(pem.find('\n'), std::string::npos);
         EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----\\n"), std::string::npos) << pem;
       }},
      {"connectivity_check", {{"mode", "delay"}, {"ms", 1500}}, "GET", "/connectivity-check", "",
       [](const Http& h) { EXPECT_EQ(h.exitCode, 28) << "a 1 s client limit must run out: " << h.raw; }},
      {"check_connection", {{"mode", "close"}}, "POST", "/api/endpoint-registration/check-connection", "",
       [](const Http& h) {
         EXPECT_EQ(h.status, 0);
         EXPECT_NE(h.exitCode, 0) << h.raw;
       }},
      {"status", {{"mode", "redirect"}, {"hops", 3}}, "POST", "/api/online/status", statusBody,
       [](const Http& h) {
         EXPECT_EQ(h.status, 200) << h.raw;
         EXPECT_EQ(json::parse(h.body, nullptr, false), (json{{"blades", json::array()}}));
       }},
      {"actions", {{"mode", "redirect_other_origin"}}, "GET", "/api/actions?blade=CORE", "",
       [port](const Http& h) {
         EXPECT_EQ(h.status, 307);
         EXPECT_NE(h.raw.find("https://127.0.0.2:" + port + "/api/actions?blade=CORE"), std::string::npos) << h.raw;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.fault.dump());
    ASSERT_EQ(p.ctl({"cp-fault", c.route, c.fault.dump()})["ok"], true);
    std::vector<std::string> extra = p.with(r);
    const std::string mode = c.fault["mode"];
    if (mode == "delay") extra.insert(extra.end(), {"--max-time", "1"});
    if (mode == "redirect") extra.insert(extra.end(), {"-L", "--post301", "--post302", "--post303"});
    if (mode == "redirect_other_origin") extra.insert(extra.end(), {"-w", "%{http_code} %{redirect_url}"});
    Http h = p.curl(c.method, c.path, c.body, extra);
    c.check(h);
    // The fault was for one request: the next one is served as usual.
    Http again = p.curl(c.method, c.path, c.body, p.with(r));
    EXPECT_LT(again.status, 500) << again.raw << again.body;
    EXPECT_NE(again.status, 307);
  }
  // The redirect chain went through three hops on the same origin.
  int hops = 0;
  const json all = p.ctl({"cp"});
  for (const auto& q : all["control_plane"]["requests"]) hops += q["route"] == "redirect";
  EXPECT_EQ(hops, 2);
}

TEST(ControlPlaneProgram, BadRequestsGetAnEnvelopeNotACrash) {
  Program p;
  ASSERT_TRUE(p.ready()) << p.log();
  Http notJson = p.curl("POST", "/api/endpoint-registration/region/sdp", "{not json");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(json::parse(notJson.body)["isSuccessful"], false);
  const fs::path big = p.dir() / "big.json";
  std::ofstream(big).close();
  fs::resize_file(big, (1u << 20) + 1);
  Http tooBig = p.curl("POST", "/api/endpoint-registration/region/sdp", "", {"--data-binary", "@" + big.string()});
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(json::parse(tooBig.body)["isSuccessful"], false);
  Http array = p.curl("POST", "/api/endpoint-registration/registration/startSdp", "[1,2]");
  EXPECT_EQ(array.status, 400);
  // Still serving.
  EXPECT_EQ(p.curl("GET", "/connectivity-check").status, 200);
}

TEST(ControlPlaneProgram, RefusesABadSection) {
  const fs::path f = fs::temp_directory_path() / ("zavo-cp-bad-" + std::to_string(getpid()) + ".json");
  std::ofstream(f) << R"({"control_plane":{"action_hash_key":"short"}})";
  auto r = run({kBin, "run", "--scenario", f.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("action_hash_key"), std::string::npos) << r.output;
  fs::remove(f);
}

// The same scenario in a testbed namespace, reached from the client's.
TEST(ControlPlaneProgram, ServesInsideATestbedNamespace) {
  if (!zavo::testbed::haveRoot()) GTEST_SKIP() << zavo::testbed::skipReason();
  zavo::testbed::Netns client("cl"), service("cp");
  zavo::testbed::VethPair link(client, service, 41);
  Program p(json{{"address", link.b().ipv4}}, service.name());
  ASSERT_TRUE(p.ready()) << p.log();
  EXPECT_EQ(p.url().rfind("https://" + link.b().ipv4 + ":", 0), 0u) << p.url();
  json req = {{"accountId", "4242"}, {"allow_default_urls", false}, {"env", "test"},
              {"force", false},      {"token", "t"},                {"type", 0}};
  std::ofstream(p.dir() / "region.json") << req.dump();
  auto r = client.run({"curl", "-sS", "--max-time", "10", "--cacert", p.root(), "-X", "POST", "--data-binary",
                       "@" + (p.dir() / "region.json").string(), p.url() + "/api/endpoint-registration/region/sdp"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  json a = json::parse(r.output);
  EXPECT_EQ(a["urls"]["onlineServiceUrl"], p.url() + "/api/online/status");
  json requests = p.ctl({"cp"})["control_plane"]["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["route"], "region");
}

}  // namespace
