// The simulator as a test embeds it: PoPs on loopback, a test client over
// DTLS and TLS, the block-transport routes and the control interface changing
// what a running session gets.
#include <gtest/gtest.h>

#include <fstream>

#include <zavo/servicesim/simulator.hpp>
#include <zavo/servicesim/dtls_record.hpp>
#include <zavo/testbed/process.hpp>

#include "tdt_test_client.hpp"

using namespace zavo::servicesim;
using namespace zavo::servicesim::testing;
using nlohmann::json;

namespace {

Scenario loopbackScenario() {
  Scenario sc;
  sc.pops[0].address = "127.0.0.1";
  sc.pops[0].udpPorts = {0};
  sc.pops[0].tcpPorts = {0};
  return sc;
}

struct Sim {
  std::unique_ptr<Simulator> sim;
  uint16_t udp = 0, tcp = 0;
  explicit Sim(Scenario sc = loopbackScenario(), std::string socket = {}) {
    SimulatorOptions o;
    o.scenario = std::move(sc);
    o.controlSocket = std::move(socket);
    sim = std::make_unique<Simulator>(o);
    sim->start();
    json pops = sim->control({{"cmd", "pops"}});
    udp = pops["pops"][0]["udp_ports"][0];
    tcp = pops["pops"][0]["tcp_ports"][0];
  }
  json sessions() { return sim->control({{"cmd", "sessions"}})["sessions"]; }
  std::unique_ptr<TestClient> connect(bool tcp = false) {
    auto c = std::make_unique<TestClient>("127.0.0.1", tcp ? this->tcp : udp,
                                          TestClient::make(tcp, Bytes{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'},
                                                           sim->rootPin()));
    EXPECT_TRUE(c->ok()) << c->error();
    // the session is listed once the handshake is through
    EXPECT_TRUE(zavo::testbed::waitFor([&] { return !sessions().empty() && sessions().back()["open"] == true; },
                                       std::chrono::seconds(5)));
    return c;
  }
};

}  // namespace

TEST(Simulator, BlockTransportRoutesOverBothTransports) {
  Scenario sc = loopbackScenario();
  sc.anonymousPassword = "s3cr3";
  sc.revisionAccount = 7;
  sc.revisionSite = 9;
  Sim s(sc);
  for (bool tcp : {false, true}) {
    auto c = s.connect(tcp);
    auto ka = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6666);
    ASSERT_TRUE(ka.response) << (tcp ? "tls" : "dtls");
    EXPECT_EQ(ka.response->status, 200);
    auto bad = tdtRequest(*c, "GET", "/unauthenticated_tunnel/authenticate?username=guest_user.anonymous&pass=wrong", "", 6667);
    ASSERT_TRUE(bad.response);
    EXPECT_EQ(bad.response->body, "failure");
    auto good = tdtRequest(*c, "GET", "/unauthenticated_tunnel/authenticate?username=guest_user.anonymous&pass=s3cr3", "", 6668);
    ASSERT_TRUE(good.response);
    EXPECT_EQ(good.response->body, "success");
    auto rev = tdtRequest(*c, "GET",
                          "/api_v1/get_configuration_revision.json?client_last_revision_site=0&client_last_revision_account=0"
                          "&client_supports_git=true", "", 6669);
    ASSERT_TRUE(rev.response);
    json j = json::parse(rev.response->body);
    EXPECT_EQ(j["revision_account"], 7);
    EXPECT_EQ(j["revision_site"], 9);
    auto none = tdtRequest(*c, "GET", "/no/such/route", "", 6670);
    ASSERT_TRUE(none.response);
    EXPECT_EQ(none.response->status, 404);
  }
  // The password is never in the journal, only its length.
  json journal = s.sim->control({{"cmd", "journal"}})["journal"];
  EXPECT_EQ(journal.dump().find("s3cr3"), std::string::npos);
  EXPECT_NE(journal.dump().find("\"pass_length\":5"), std::string::npos);
}

TEST(Simulator, MessagesFromThePopAreNumbered) {
  Sim s;
  auto c = s.connect();
  uint16_t last = 0;
  for (int i = 0; i < 3; ++i) {
    c->send(254, tdtFromClient(static_cast<uint16_t>(7000 + i), 0, true, true, "GET /api_v1/keepalive HTTP/1.1\r\n\r\n"));
    for (int k = 0; k < 2; ++k) {  // acknowledgement, then the answer
      auto f = c->receive();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->seq, static_cast<uint16_t>(last + 1));
      last = f->seq;
    }
  }
}

TEST(Simulator, ControlChangesARunningSession) {
  Sim s;
  auto c = s.connect();
  // set_answer: the next keepalive gets the scripted answer
  ASSERT_TRUE(s.sim->control({{"cmd", "set_answer"}, {"path", "/api_v1/keepalive"},
                              {"answer", {{"status", 503}, {"body", "busy"}}}})["ok"]);
  auto r = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6666);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 503);
  EXPECT_EQ(r.response->body, "busy");
  // push_revision: the revision answer moves
  ASSERT_TRUE(s.sim->control({{"cmd", "push_revision"}, {"configuration", {{"x", 1}}}})["ok"]);
  r = tdtRequest(*c, "GET", "/api_v1/get_configuration_revision.json?client_last_revision_site=1&client_last_revision_account=1", "", 6667);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(json::parse(r.response->body)["revision_account"], 2);
  r = tdtRequest(*c, "GET", "/api_v1/get_site_configuration.json", "", 6668);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(json::parse(r.response->body)["x"], 1);
  // mute: nothing comes back any more
  ASSERT_TRUE(s.sim->control({{"cmd", "mute"}})["ok"]);
  r = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6669, std::chrono::milliseconds(200), 3);
  EXPECT_FALSE(r.response);
  ASSERT_TRUE(s.sim->control({{"cmd", "mute"}, {"on", false}})["ok"]);
  r = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6670);
  EXPECT_TRUE(r.response);
  // drop: the session ends on the PoP without a word to the client
  json drop = s.sim->control({{"cmd", "drop"}});
  ASSERT_TRUE(drop["ok"]);
  EXPECT_FALSE(c->receive(std::chrono::milliseconds(300)));
  json list = s.sessions();
  EXPECT_EQ(list.back()["open"], false);
  EXPECT_EQ(list.back()["closed_why"], "abandoned by the PoP");
}

TEST(Simulator, DtlsResetOnDemand) {
  Sim s;
  auto c = s.connect();
  ASSERT_TRUE(s.sim->control({{"cmd", "dtls_reset"}})["ok"]);
  auto raw = c->receiveRawDatagram(std::chrono::seconds(3));
  ASSERT_TRUE(raw);
  auto h = dtls::parseRecordHeader(*raw);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->contentType, 21);
  EXPECT_EQ(h->sequence, 65290u);
  // on TLS there is no such record
  auto t = s.connect(true);
  EXPECT_FALSE(s.sim->control({{"cmd", "dtls_reset"}})["ok"]);
}

TEST(Simulator, FaultsOnTheBlockTransportAreRecovered) {
  Sim s;
  auto c = s.connect();
  // The acknowledgement and the answer are lost: the client sends its block
  // again (acknowledged again by the PoP) and the PoP sends its answer again.
  ASSERT_TRUE(s.sim->control({{"cmd", "faults"}, {"faults", {{"drop_out", 2}}}})["ok"]);
  auto r = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6666, std::chrono::milliseconds(300));
  ASSERT_TRUE(r.response);
  EXPECT_GE(r.resends, 1);
  json sess = s.sessions().back();
  EXPECT_EQ(sess["tdt"]["dropped_out"], 2);
  EXPECT_GE(sess["tdt"]["duplicates_acked"], 1);
}

TEST(Simulator, CallsTheClientsInTunnelServer) {
  Sim s;
  auto c = s.connect();
  std::thread answerer([&] {
    // the client's in-tunnel server: acknowledge the request, answer it
    for (int i = 0; i < 20; ++i) {
      auto f = c->receive(std::chrono::milliseconds(500));
      if (!f) continue;
      auto p = tdt::parse(f->payload);
      if (!p || p->dstPort != 5050 || !p->isData) continue;
      tdt::Packet ack;
      ack.src = tdt::kClientAddr;
      ack.dst = p->src;
      ack.srcPort = 5050;
      ack.dstPort = p->srcPort;
      ack.isData = false;
      ack.block = static_cast<uint16_t>(p->block + 1);
      c->send(254, tdt::encode(ack));
      std::string text = buildResponse({200, "application/json", "{\"incoming_seq\":3}"});
      tdt::Packet data = ack;
      data.isData = true;
      data.isFinal = true;
      data.block = 0;
      data.payload.assign(text.begin(), text.end());
      c->send(254, tdt::encode(data));
      auto a = c->receive(std::chrono::seconds(2));  // its acknowledgement
      return;
    }
  });
  json r = s.sim->control({{"cmd", "call"}, {"path", "/zavolib/getstats.json"}}, std::chrono::seconds(10));
  answerer.join();
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["body"], "{\"incoming_seq\":3}");
}

TEST(Simulator, ControlSocketAndCliDriveTheSimulator) {
  std::string sock = (std::filesystem::temp_directory_path() / ("zavo-sim-ctl-" + std::to_string(getpid()))).string();
  Sim s(loopbackScenario(), sock);
  auto c = s.connect();
  std::string bin = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim";
  auto list = zavo::testbed::run({bin, "ctl", "--control", sock, "sessions"});
  ASSERT_EQ(list.exitCode, 0) << list.output;
  json j = json::parse(list.output);
  ASSERT_EQ(j["sessions"].size(), 1u);
  std::string id = std::to_string(j["sessions"][0]["id"].get<uint64_t>());
  auto mute = zavo::testbed::run({bin, "ctl", "--control", sock, "mute", "--session", id});
  ASSERT_EQ(mute.exitCode, 0) << mute.output;
  EXPECT_TRUE(s.sessions()[0]["muted"]);
  // A push from the command line is swallowed while muted and reaches the
  // client once the session is unmuted.
  auto push = zavo::testbed::run({bin, "ctl", "--control", sock, "command", "echo", R"({"payload":"aGk="})"});
  ASSERT_EQ(push.exitCode, 0) << push.output;
  ASSERT_TRUE(s.sim->control({{"cmd", "mute"}, {"on", false}})["ok"]);
  auto pushed = zavo::testbed::run({bin, "ctl", "--control", sock, "command", "echo", R"({"payload":"aGk="})"});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.output;
  auto f = c->receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 250);
  EXPECT_FALSE(c->receive(std::chrono::milliseconds(300))) << "the muted push must not arrive";
  auto bad = zavo::testbed::run({bin, "ctl", "--control", sock, "mute", "--session", "999"});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.output.find("no such session"), std::string::npos);
  auto drop = zavo::testbed::run({bin, "ctl", "--control", sock, "drop"});
  ASSERT_EQ(drop.exitCode, 0) << drop.output;
  EXPECT_EQ(s.sessions()[0]["open"], false);
}

TEST(Simulator, ScenarioErrorsNameTheKey) {
  struct Case {
    json j;
    const char* want;
  } cases[] = {
      {{{"pops", json::array()}}, "pops"},
      {{{"pops", {{{"pool_v4", "198.19.0.0"}}}}}, "pool_v4"},
      {{{"pops", {{{"dns", {"1.2.3.4"}}}}}}, "dns"},
      {{{"client_ext_hex", "abcd"}}, "client_ext_hex"},
      {{{"routes", {{"/x", {{"body_base64", "***"}}}}}}, "Base64"},
      {{{"idle_timeout_sec", "x"}}, "idle_timeout_sec"},
      {{{"auth", {{"steps", {"retina"}}}}}, "retina"},
      {{{"auth", {{"address", "auth.example"}}}}, "address"},
      {{{"auth", {{"posture_verdicts", {"maybe"}}}}}, "posture verdict"},
      {{{"auth", {{"device_certificate_pem", "not pem"}}}}, "device_certificate_pem"},
      {{{"auth", {{"tokens", "one"}}}}, "tokens"},
      {{{"revision", {{"account", -2}}}}, "account"},
      {{{"stamp_revisions", 1}}, "stamp_revisions"},
  };
  for (const auto& c : cases) {
    try {
      Scenario::fromJson(c.j);
      ADD_FAILURE() << "accepted " << c.j.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

TEST(Simulator, ProgramRunsAScenarioUntilSigterm) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zavo-sim-run-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "scenario.json")
      << R"({"pops":[{"name":"p1","address":"127.0.0.1","udp_ports":[0],"tcp_ports":[0]},
                     {"name":"p2","address":"127.0.0.1","udp_ports":[0],"tcp_ports":[0],"pool_v4":"198.19.1.0/24"}]})";
  std::string bin = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim";
  std::string sock = (dir / "ctl.sock").string();
  zavo::testbed::BackgroundProcess p({bin, "run", "--scenario", (dir / "scenario.json").string(), "--cert-dir",
                                      (dir / "certs").string(), "--control", sock},
                                     (dir / "log").string());
  json ready;
  ASSERT_TRUE(zavo::testbed::waitFor([&] {
    std::string log = p.log();
    auto hit = log.find("\"ready\":true");
    if (hit == std::string::npos) return false;
    auto pos = log.rfind('\n', hit);
    pos = pos == std::string::npos ? 0 : pos + 1;
    ready = json::parse(log.substr(pos, log.find('\n', hit) - pos), nullptr, false);
    return !ready.is_discarded();
  }, std::chrono::seconds(30))) << p.log();  // a fresh chain of three RSA keys first, on a loaded machine
  EXPECT_EQ(ready["pin"], publicKeyPin(dir / "certs" / "root.pem"));
  EXPECT_EQ(ready["auth"], "169.254.254.253");
  ASSERT_EQ(ready["pops"].size(), 2u);
  uint16_t port = ready["pops"][1]["udp_ports"][0];
  TestClient c("127.0.0.1", port, TestClient::make(false, Bytes{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'}, ready["pin"]));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(zavo::testbed::waitFor([&] {
    auto r = zavo::testbed::run({bin, "ctl", "--control", sock, "sessions"});
    return r.exitCode == 0 && r.output.find("198.19.1.10") != std::string::npos;
  }));
  EXPECT_EQ(p.stop(), 0) << p.log();
  EXPECT_FALSE(fs::exists(sock));
  fs::remove_all(dir);
}

TEST(Simulator, ProgramRefusesABadScenario) {
  namespace fs = std::filesystem;
  fs::path f = fs::temp_directory_path() / ("zavo-sim-bad-" + std::to_string(getpid()) + ".json");
  std::ofstream(f) << R"({"pops":[{"pool_v4":"nonsense"}]})";
  auto r = zavo::testbed::run({std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim", "run", "--scenario", f.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("pool_v4"), std::string::npos) << r.output;
  fs::remove(f);
}

TEST(Simulator, ExampleScenarioLoads) {
  Scenario sc = Scenario::load(std::string(ZAVO_SOURCE_DIR) + "/servicesim/scenarios/example.json");
  ASSERT_EQ(sc.pops.size(), 1u);
  EXPECT_EQ(sc.pops[0].udpPorts, (std::vector<uint16_t>{443, 1337}));
  EXPECT_EQ(sc.clientExt, (Bytes{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'}));
  EXPECT_EQ(sc.anonymousPassword, "guest");
  EXPECT_FALSE(Scenario::fromJson({{"anonymous_password", nullptr}}).anonymousPassword);
  EXPECT_EQ(Scenario::fromJson(nlohmann::json::object()).anonymousPassword, "guest");
  EXPECT_TRUE(sc.answerBypassReport);
}
