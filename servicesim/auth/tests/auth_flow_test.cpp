// The authentication server, the posture verdicts and the session pushes
// against a running simulator, with a test client over DTLS that speaks the
// block transport and builds its messages with the generated schema classes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "dtls_cmd_v2.pb.h"

#include <zavo/servicesim/simulator.hpp>
#include <unistd.h>

#include <filesystem>

#include <zavo/testbed/process.hpp>

#include "tdt_test_client.hpp"

using namespace zavo::servicesim;
using namespace zavo::servicesim::testing;
using nlohmann::json;
namespace pbc = proto::dtls_cmd_v2;

namespace {

constexpr const char* kAuthAddr = "198.19.254.100";
const std::string kLoginByToken = "/login?interactive=false&ws=simws&state_by_post=true&redirect_uri=ZavoClientLib%3A%2F%2Flogin";
const std::string kLoginWithData =
    "/login?interactive=false&ws=simws&token_n_device_posture=true&redirect_uri=ZavoClientLib%3A%2F%2Flogin";

std::string pctEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string b64(const std::string& s) {
  return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A device key and a self-signed certificate for it.
struct Device {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Device() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sim-device"), -1, -1, 0);
    X509_set_issuer_name(cert, n);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Device() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string der() const {
    int n = i2d_X509(cert, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
  }
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  std::string decrypt(const std::string& sealed) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    EVP_PKEY_decrypt(c, nullptr, &len, in, sealed.size());
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(out.data()), &len, in, sealed.size()) != 1) len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(c);
    return out;
  }
};

std::string certMessage(const std::string& certificate, const std::string& challenge, int status = 0) {
  pbc::CertificateVpnClientReq r;
  r.set_os_type(proto::OS_LINUX);
  r.set_status(static_cast<pbc::certificate_err_codes>(status));
  if (!certificate.empty()) r.set_device_certificate(certificate);
  if (!challenge.empty()) r.set_challenge(challenge);
  return r.SerializeAsString();
}

std::string postureReport(uint32_t configVersion) {
  pbc::DevicePostureReportReq r;
  r.set_os_type(proto::OS_LINUX);
  r.set_posture_config_version(configVersion);
  r.mutable_posture_os_info()->set_name("Debian");
  return r.SerializeAsString();
}

// Everything the simulator logs while it lives, for checks that no secret
// reaches a log line.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

struct Sim {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<TestClient> client;
  uint16_t nextPort = 6000;
  uint32_t authAddr = 0;

  explicit Sim(json scenario = json::object(), std::string controlSocket = {}) {
    scenario["pops"] = json::array({{{"address", "127.0.0.1"}, {"udp_ports", {0}}, {"tcp_ports", {0}}}});
    // An address of its own, so that a request to the default one shows.
    if (!scenario["auth"].contains("address")) scenario["auth"]["address"] = kAuthAddr;
    SimulatorOptions o;
    o.scenario = Scenario::fromJson(scenario);
    o.controlSocket = std::move(controlSocket);
    sim = std::make_unique<Simulator>(o);
    sim->start();
    uint16_t udp = sim->control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
    client = std::make_unique<TestClient>("127.0.0.1", udp, TestClient::make(false, Bytes{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'}));
    EXPECT_TRUE(client->ok()) << client->error();
    EXPECT_TRUE(zavo::testbed::waitFor([&] { return !sessions().empty(); }, std::chrono::seconds(10)));
    parseIpv4(sim->control({{"cmd", "auth"}})["auth"]["address"].get<std::string>(), &authAddr);
  }
  json sessions() { return sim->control({{"cmd", "sessions"}})["sessions"]; }
  json journal() { return sim->control({{"cmd", "journal"}})["journal"]; }

  std::optional<HttpResponse> request(const std::string& method, const std::string& target, const std::string& body = "",
                                      uint32_t dst = tdt::kDefaultPopAddr,
                                      const std::string& type = "application/binary") {
    return tdtRequest(*client, method, target, body, nextPort++, std::chrono::milliseconds(400), 8, dst, type).response;
  }
  // A login answer as JSON (null when there was none or it is not JSON).
  json login(const std::string& target, const std::string& body, const std::string& type = "application/binary") {
    auto r = request("POST", target, body, authAddr, type);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  json loginWithData(const std::string& token, const char* kind, const std::string& packed) {
    return login(kLoginWithData, "state=" + pctEncode(token) + "&" + kind + "=" + pctEncode(b64(packed)),
                 "application/x-www-form-urlencoded");
  }
};

pbc::CertificateVpnClientResp certAnswer(const json& j) {
  Bytes b;
  EXPECT_TRUE(base64Decode(j.value("cert_resp_b64", ""), &b));
  pbc::CertificateVpnClientResp r;
  EXPECT_TRUE(r.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return r;
}

}  // namespace

TEST(AuthServer, TokenLoginPassesCertificateChallengeAndPostureInTurn) {
  Device dev;
  const std::string token = "tok/with+odd=chars&more";
  LogCapture logs;
  std::optional<Sim> sim;
  sim.emplace(json{{"auth", {{"tokens", {token}}, {"steps", {"cert", "challenge", "posture"}}, {"posture_products", 6},
                       {"posture_config_version", 4}, {"device_posture_cache_enabled", true}}}});
  Sim& s = *sim;

  json a = s.login(kLoginByToken, token);
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(a["vpn_reg_result"], 8);
  EXPECT_EQ(a["cert_required"], true);
  EXPECT_EQ(certAnswer(a).certificate_hint(), "CN=sim-device");

  a = s.loginWithData(token, "device_cert", certMessage(dev.der(), ""));
  ASSERT_EQ(a["vpn_reg_result"], 9) << a.dump();
  const std::string challenge = dev.decrypt(certAnswer(a).challenge_encrypted());
  ASSERT_FALSE(challenge.empty());

  a = s.loginWithData(token, "device_cert", certMessage("", challenge));
  ASSERT_EQ(a["vpn_reg_result"], 11) << a.dump();
  EXPECT_EQ(a["device_posture_required"], true);
  EXPECT_EQ(a["device_posture"], 6);
  EXPECT_EQ(a["posture_config_version"], 4);
  EXPECT_EQ(a["device_posture_cache_enabled"], true);

  a = s.loginWithData(token, "device_posture", postureReport(4));
  ASSERT_EQ(a["vpn_reg_result"], 0) << a.dump();
  EXPECT_EQ(a["authenticated"], true);
  EXPECT_EQ(a["user"], "sim.user@servicesim.test");
  EXPECT_EQ(a["site_id"], 5678);
  EXPECT_EQ(a["service_range"], "198.19.254.0-198.19.254.255");
  const std::string issued = a["token"];
  EXPECT_FALSE(issued.empty());

  json sess = s.sessions().back();
  EXPECT_EQ(sess["auth"]["state"], "authenticated");
  EXPECT_EQ(sess["auth"]["logins"], 1);
  // The form's fields came back decoded: the workspace and redirect as sent.
  json j = s.journal();
  std::string all = j.dump();
  EXPECT_NE(all.find("\"redirect_uri\":\"ZavoClientLib://login\""), std::string::npos);
  // Neither token nor challenge is kept, only their lengths.
  EXPECT_EQ(all.find("tok/with"), std::string::npos);
  EXPECT_EQ(all.find(challenge), std::string::npos);
  EXPECT_EQ(all.find(issued), std::string::npos);
  EXPECT_NE(all.find("\"token_length\":" + std::to_string(token.size())), std::string::npos);
  sim.reset();  // its thread has stopped logging
  const std::string logged = logs.text();
  EXPECT_NE(logged.find("login answer 0"), std::string::npos);
  for (const std::string& secret : {token, challenge, issued}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST(AuthServer, RefusalsCarryTheirResultCodes) {
  Device dev, other;
  Sim s(json{{"auth",
              {{"steps", {"cert", "challenge"}}, {"posture_message", "disk not encrypted"}, {"device_certificate_pem", dev.pem()}}}});
  const std::string tok = "sim-login-token";
  // wrong token, wrong workspace, wrong method, wrong address
  EXPECT_EQ(s.login(kLoginByToken, "nope")["vpn_reg_result"], 22);
  EXPECT_EQ(s.login("/login?interactive=false&ws=other&state_by_post=true&redirect_uri=x", tok)["vpn_reg_result"], 15);
  auto r = s.request("GET", kLoginByToken, "", s.authAddr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  r = s.request("POST", kLoginByToken, tok);  // the default PoP address is not the authentication server
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = s.request("POST", "/login?ws=simws", tok, s.authAddr);  // neither login form
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  struct Case {
    const char* what;
    std::string certificate, challenge;
    int status, want;
  } cases[] = {
      {"not the enrolled certificate", other.der(), "", 0, 10},
      {"a certificate the device says is expired", dev.der(), "", 2, 10},
      {"garbage for a certificate", "not a certificate", "", 0, 10},
      {"a challenge where the certificate was due", "", "abc", 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(s.login(kLoginByToken, tok)["vpn_reg_result"], 8);
    json a = s.loginWithData(tok, "device_cert", certMessage(c.certificate, c.challenge, c.status));
    EXPECT_EQ(a["vpn_reg_result"], c.want) << a.dump();
    EXPECT_EQ(a["error"], true);
  }
  // The enrolled certificate in PEM passes; a wrong challenge answer does not.
  ASSERT_EQ(s.login(kLoginByToken, tok)["vpn_reg_result"], 8);
  ASSERT_EQ(s.loginWithData(tok, "device_cert", certMessage(dev.pem(), ""))["vpn_reg_result"], 9);
  EXPECT_EQ(s.loginWithData(tok, "device_cert", certMessage("", "0123"))["vpn_reg_result"], 10);
  // Posture data where a certificate was due is refused, not taken.
  ASSERT_EQ(s.login(kLoginByToken, tok)["vpn_reg_result"], 8);
  EXPECT_EQ(s.loginWithData(tok, "device_posture", postureReport(1))["vpn_reg_result"], 13);
  EXPECT_EQ(s.sessions().back()["auth"]["state"], "unauthenticated");
}

TEST(AuthServer, PostureVerdictsAtLoginAndForPeriodicReports) {
  Sim s(json{{"auth", {{"steps", {"posture"}}, {"posture_verdicts", {"changed", "blocked"}},
                       {"posture_message", "firewall off"}, {"posture_config_version", 1}}}});
  const std::string tok = "sim-login-token";
  ASSERT_EQ(s.login(kLoginByToken, tok)["vpn_reg_result"], 11);
  // changed: asked again, with the next configuration version
  json a = s.loginWithData(tok, "device_posture", postureReport(1));
  EXPECT_EQ(a["vpn_reg_result"], 11);
  EXPECT_EQ(a["posture_config_version"], 2);
  // blocked: refused with the message
  a = s.loginWithData(tok, "device_posture", postureReport(2));
  EXPECT_EQ(a["vpn_reg_result"], 14);
  EXPECT_EQ(a["error_description"], "firewall off");

  // Periodic reports over the default address: the verdict list, the last one staying.
  auto report = [&](const std::string& body) -> std::optional<pbc::DevicePostureReportResp> {
    auto r = s.request("POST", "/api_v1/device_posture_report.pb", body);
    if (!r || r->status != 200) return std::nullopt;
    pbc::DevicePostureReportResp resp;
    if (!resp.ParseFromString(r->body)) return std::nullopt;
    return resp;
  };
  ASSERT_TRUE(s.sim->control({{"cmd", "set_posture"}, {"verdicts", {"allowed", "changed", "blocked"}}})["ok"]);
  std::vector<std::pair<int, std::string>> seen;
  for (int i = 0; i < 4; ++i) {
    auto r = report(postureReport(3));
    ASSERT_TRUE(r);
    seen.emplace_back(r->result(), r->result_msg());
  }
  const std::vector<std::pair<int, std::string>> want{{0, ""}, {2, ""}, {1, "firewall off"}, {1, "firewall off"}};
  EXPECT_EQ(seen, want);
  ASSERT_TRUE(s.sim->control({{"cmd", "set_posture"}, {"verdict", "allowed"}})["ok"]);
  EXPECT_EQ(report(postureReport(3))->result(), 0);
  auto bad = s.request("POST", "/api_v1/device_posture_report.pb", "\xff\xff\xff");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(s.sim->control({{"cmd", "set_posture"}, {"verdict", "maybe"}})["ok"]);
}

TEST(AuthServer, ReauthenticationWithTheIssuedTokenAndLogoutEndingIt) {
  Sim s(json{{"logout_answer", {{"location", "sim-city"}}}});
  json a = s.login(kLoginByToken, "sim-login-token");
  ASSERT_EQ(a["vpn_reg_result"], 0);
  const std::string issued = a["token"];
  a = s.login(kLoginByToken, issued);  // re-authentication with the token handed out
  ASSERT_EQ(a["vpn_reg_result"], 0);
  const std::string second = a["token"];

  auto out = s.request("GET", "/logout?redirect_uri=ZavoClientLib://logout", "", s.authAddr);
  ASSERT_TRUE(out);
  json l = json::parse(out->body);
  EXPECT_EQ(l["authenticated"], false);
  EXPECT_EQ(l["service_range"], "198.19.254.0-198.19.254.255");
  EXPECT_EQ(l["location"], "sim-city");
  EXPECT_EQ(s.sessions().back()["auth"]["state"], "logged_out");
  // The tokens this session was given end with it; the configured one stays.
  EXPECT_EQ(s.login(kLoginByToken, issued)["vpn_reg_result"], 22);
  EXPECT_EQ(s.login(kLoginByToken, second)["vpn_reg_result"], 22);
  EXPECT_EQ(s.login(kLoginByToken, "sim-login-token")["vpn_reg_result"], 0);
  // set_auth changes the accepted tokens at run time.
  ASSERT_TRUE(s.sim->control({{"cmd", "set_auth"}, {"auth", {{"tokens", {"fresh"}}}}})["ok"]);
  EXPECT_EQ(s.login(kLoginByToken, "sim-login-token")["vpn_reg_result"], 22);
  EXPECT_EQ(s.login(kLoginByToken, "fresh")["vpn_reg_result"], 0);
  EXPECT_FALSE(s.sim->control({{"cmd", "set_auth"}, {"auth", {{"steps", {"retina"}}}}})["ok"]);
}

TEST(AuthServer, DisconnectAndConfigurationUpdatePushesReachTheClient) {
  Sim s;
  auto next = [&]() -> std::optional<pbc::Command> {
    for (int i = 0; i < 10; ++i) {
      auto f = s.client->receive(std::chrono::seconds(10));
      if (!f) return std::nullopt;
      pbc::Command c;
      if (f->type == 250 && c.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()))) return c;
    }
    return std::nullopt;
  };
  json r = s.sim->control({{"cmd", "disconnect"}, {"reason", "MFA_SESSION_WILL_EXPIRE"}, {"time_to_expire_sec", 600}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  auto c = next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->command_id(), 22);
  EXPECT_EQ(c->correlation_id(), r["correlation_id"]);
  pbc::DisconnectReq d;
  ASSERT_TRUE(d.ParseFromString(c->command_payload()));
  EXPECT_EQ(d.reason(), pbc::MFA_SESSION_WILL_EXPIRE);
  EXPECT_EQ(d.time_to_expire_sec(), 600);
  EXPECT_FALSE(d.has_grace_time());

  const std::string seed = "JBSWY3DPEHPK3PXP";
  r = s.sim->control({{"cmd", "configuration_update"}, {"never_off_enabled_linux", true}, {"bypass_seed", seed}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  c = next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->command_id(), 24);
  pbc::ConfigurationUpdateReq u;
  ASSERT_TRUE(u.ParseFromString(c->command_payload()));
  EXPECT_TRUE(u.never_off_enabled_linux());
  EXPECT_EQ(u.never_off_bypass_seed(), seed);
  EXPECT_EQ(s.journal().dump().find(seed), std::string::npos);
  EXPECT_EQ(s.journal().dump().find(b64(seed)), std::string::npos);

  // The logout notice goes to the client's in-tunnel server instead.
  std::string seenRequest;
  std::thread answerer([&] {
    for (int i = 0; i < 40; ++i) {
      auto f = s.client->receive(std::chrono::milliseconds(500));
      if (!f) continue;
      auto p = tdt::parse(f->payload);
      if (!p || p->dstPort != 5050 || !p->isData) continue;
      seenRequest.append(p->payload.begin(), p->payload.end());
      tdt::Packet ack;
      ack.src = tdt::kClientAddr;
      ack.dst = p->src;
      ack.srcPort = 5050;
      ack.dstPort = p->srcPort;
      ack.isData = false;
      ack.block = static_cast<uint16_t>(p->block + 1);
      s.client->send(254, tdt::encode(ack));
      if (!p->isFinal) continue;
      std::string text = buildResponse({200, "text/plain", "OK"});
      tdt::Packet data = ack;
      data.isData = true;
      data.isFinal = true;
      data.block = 0;
      data.payload.assign(text.begin(), text.end());
      s.client->send(254, tdt::encode(data));
      s.client->receive(std::chrono::seconds(2));  // its acknowledgement
      return;
    }
  });
  r = s.sim->control({{"cmd", "disconnect"}, {"via", "logout_notify"}, {"reason", 1}, {"grace_time", true}},
                     std::chrono::seconds(20));
  answerer.join();
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["body"], "OK");
  auto req = parseRequest(seenRequest);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/logout_notify.pb");
  ASSERT_TRUE(d.ParseFromString(req->body));
  EXPECT_EQ(d.reason(), pbc::MFA_COOKIE_EXPIRED);
  EXPECT_TRUE(d.grace_time());
  EXPECT_FALSE(s.sim->control({{"cmd", "disconnect"}, {"via", "carrier pigeon"}})["ok"]);
}

TEST(ConfigRoutes, RevisionCheckAndDownloadAreCountedPerSession) {
  Sim s(json{{"revision", {{"account", 3}, {"site", 4}}}, {"configuration", {{"always_on", {{"bypass_seed", "SEEDSEEDSEED"}}}}}});
  auto check = [&](int site, int account) {
    auto r = s.request("GET", std::string(kRevisionRoute) + "?client_last_revision_site=" + std::to_string(site) +
                                  "&client_last_revision_account=" + std::to_string(account) + "&client_supports_git=true");
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  json rev = check(0, 0);
  EXPECT_EQ(rev["revision_site"], 4);
  auto doc = s.request("GET", kDownloadRoute);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::parse(doc->body)["revision_account"], 3);
  ASSERT_TRUE(s.sim->control({{"cmd", "push_revision"}, {"bypass_seed_uid", "u-2"}})["ok"]);
  rev = check(4, 3);
  EXPECT_EQ(rev["revision_site"], 5);
  EXPECT_EQ(rev["bypass_seed_uid"], "u-2");
  json cfg = s.sessions().back()["config"];
  EXPECT_EQ(cfg["revision_checks"], 2);
  EXPECT_EQ(cfg["downloads"], 1);
  EXPECT_EQ(cfg["client_revision"], (json{{"account", 3}, {"site", 4}}));
  EXPECT_EQ(cfg["served"]["site"], 4);
  json shown = s.sim->control({{"cmd", "config"}});
  EXPECT_EQ(shown["config"]["site"], 5);
  EXPECT_EQ(shown.dump().find("SEEDSEEDSEED"), std::string::npos);
}

TEST(AuthServer, CommandLineSetsVerdictsAndPushesADisconnect) {
  std::string sock = (std::filesystem::temp_directory_path() / ("zavo-sim-auth-" + std::to_string(getpid()))).string();
  Sim s(json{{"configuration", {{"always_on", {{"bypass_seed", "SEEDTEXT1234"}}}}}}, sock);
  const std::string bin = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim";
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {bin, "ctl", "--control", sock});
    auto r = zavo::testbed::run(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return json::parse(r.output, nullptr, false);
  };
  json a = ctl({"posture", "blocked", "changed", "--message", "update the OS"});
  EXPECT_EQ(a["auth"]["posture_verdicts"], (json{"blocked", "changed"}));
  a = ctl({"set-auth", R"({"steps":["cert"]})"});
  EXPECT_EQ(a["auth"]["steps"], (json{"cert"}));
  EXPECT_EQ(s.login(kLoginByToken, "sim-login-token")["vpn_reg_result"], 8);
  json cfg = ctl({"config"});
  EXPECT_EQ(cfg["config"]["document"]["always_on"]["bypass_seed"], "____________");

  ctl({"disconnect", "SSO_SESSION_WILL_EXPIRE", R"({"time_to_expire_sec":30})"});
  for (int i = 0; i < 10; ++i) {
    auto f = s.client->receive(std::chrono::seconds(10));
    ASSERT_TRUE(f);
    pbc::Command c;
    if (f->type != 250 || !c.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()))) continue;
    pbc::DisconnectReq d;
    ASSERT_TRUE(d.ParseFromString(c.command_payload()));
    EXPECT_EQ(d.reason(), pbc::SSO_SESSION_WILL_EXPIRE);
    EXPECT_EQ(d.time_to_expire_sec(), 30);
    break;
  }
  auto bad = zavo::testbed::run({bin, "ctl", "--control", sock, "posture", "perhaps"});
  EXPECT_NE(bad.exitCode, 0);
}
