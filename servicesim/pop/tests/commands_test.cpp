// Tunnel commands and registration against the simulator, with a test client
// that builds its commands with the generated schema classes.
#include <gtest/gtest.h>

#include "dtls_cmd_v2.pb.h"

#include <zavo/servicesim/proto_json.hpp>
#include <zavo/servicesim/secure_channel.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include "tdt_test_client.hpp"

using namespace zavo::servicesim;
using namespace zavo::servicesim::testing;
using nlohmann::json;
namespace cmdpb = proto::dtls_cmd_v2;

namespace {

struct Sim {
  std::unique_ptr<Simulator> sim;
  uint16_t udp = 0, tcp = 0;
  explicit Sim(const json& scenario = json::object()) {
    Scenario sc = Scenario::fromJson(scenario);
    sc.pops[0].udpPorts = {0};
    sc.pops[0].tcpPorts = {0};
    SimulatorOptions o;
    o.scenario = sc;
    sim = std::make_unique<Simulator>(o);
    sim->start();
    json pops = sim->control({{"cmd", "pops"}});
    udp = pops["pops"][0]["udp_ports"][0];
    tcp = pops["pops"][0]["tcp_ports"][0];
  }
  std::unique_ptr<TestClient> connect(bool tcp = false) {
    auto c = std::make_unique<TestClient>("127.0.0.1", tcp ? this->tcp : udp,
                                          TestClient::make(tcp, Bytes{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'}));
    EXPECT_TRUE(c->ok()) << c->error();
    EXPECT_TRUE(zavo::testbed::waitFor([&] {
      json s = sim->control({{"cmd", "sessions"}})["sessions"];
      return !s.empty() && s.back()["open"] == true;
    }));
    return c;
  }
  json session() { return sim->control({{"cmd", "sessions"}})["sessions"].back(); }
  json journal() { return sim->control({{"cmd", "journal"}})["journal"]; }
};

Bytes commandBytes(int id, int type, uint32_t corr, const google::protobuf::Message* payload) {
  cmdpb::Command c;
  c.set_command_id(static_cast<cmdpb::Command_Id>(id));
  c.set_command_type(static_cast<cmdpb::Command_Type>(type));
  c.set_correlation_id(corr);
  if (payload) c.set_command_payload(payload->SerializeAsString());
  std::string s = c.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

std::optional<cmdpb::Command> nextCommand(TestClient& c) {
  for (int i = 0; i < 10; ++i) {
    auto f = c.receive(std::chrono::seconds(3));
    if (!f) return std::nullopt;
    if (f->type != 250) continue;
    cmdpb::Command cmd;
    if (!cmd.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()))) return std::nullopt;
    return cmd;
  }
  return std::nullopt;
}

cmdpb::RegisterVpnClientReq sampleRegistration() {
  cmdpb::RegisterVpnClientReq r;
  r.set_device_id(4242);
  r.set_device_type("Linux");
  r.set_os_type(proto::OS_LINUX);
  r.set_client_version_name("1.0.0");
  r.set_is_tcp(false);
  r.set_capabilities(1ull << 34);
  return r;
}

bool journalHas(const json& j, const std::string& kind, const std::function<bool(const json&)>& pred = {}) {
  for (const auto& e : j)
    if (e["kind"] == kind && (!pred || pred(e))) return true;
  return false;
}

}  // namespace

TEST(Commands, RegistrationOverDtlsCommandCarriesTheSessionsAnswer) {
  Sim s(json{{"pops", {{{"dns", {"198.19.0.2", "198.19.0.3"}}, {"dns_domains", {"corp.test"}}, {"workers", 8}}}}});
  auto c = s.connect();
  auto req = sampleRegistration();
  ASSERT_TRUE(c->send(250, commandBytes(20, 0, 1234, &req)));
  auto resp = nextCommand(*c);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->command_id(), cmdpb::Command_Id_register_vpn_client);
  EXPECT_EQ(resp->command_type(), cmdpb::Command_Type_response);
  EXPECT_EQ(resp->correlation_id(), 1234u);
  cmdpb::RegisterVpnClientResp r;
  ASSERT_TRUE(r.ParseFromString(resp->command_payload()));
  EXPECT_EQ(r.result(), cmdpb::SUCCESS);
  EXPECT_FALSE(r.is_site());
  // 198.19.0.10 with its octets in network order in memory
  const uint8_t ipBytes[4] = {198, 19, 0, 10};
  uint32_t ip;
  std::memcpy(&ip, ipBytes, 4);
  EXPECT_EQ(r.ip(), ip);
  EXPECT_EQ(pb::hostFromWireIpv4(r.dns_server2()), 0xC6130003u);
  EXPECT_EQ(pb::hostFromWireIpv4(r.account_srv_to()), 0xC613FEFFu);  // 198.19.254.255
  EXPECT_EQ(pb::hostFromWireIpv4(r.client_src_ip()), 0x7F000001u);
  EXPECT_EQ(r.pop_name(), "sim-pop-1");
  EXPECT_EQ(r.pop_group(), "production");
  EXPECT_EQ(r.worker_id(), workerForPort(c->localPort(), 8));
  ASSERT_EQ(r.dns_domains_size(), 1);
  EXPECT_GT(r.zavod_time_epoch_msec(), 0);
  EXPECT_EQ(s.session()["registered_by"], "command");
  EXPECT_TRUE(journalHas(s.journal(), "command_request", [](const json& e) {
    return e["id"] == 20 && e["payload"]["device_id"] == "4242";
  }));
}

TEST(Commands, BlockTransportRegistrationFormsAndScriptedRefusal) {
  Sim s(json{{"registration", {{"result", 37}, {"result_msg", "not here"}, {"dns_server2", nullptr}}}});
  auto c = s.connect(true);
  std::string body = sampleRegistration().SerializeAsString();
  for (const char* path : {"/unauthenticated_tunnel/ut_register.pb", "/api_v1/register.pb"}) {
    auto r = tdtRequest(*c, "POST", path, body, 6666);
    ASSERT_TRUE(r.response) << path;
    cmdpb::RegisterVpnClientResp resp;
    ASSERT_TRUE(resp.ParseFromString(r.response->body)) << path;
    EXPECT_EQ(resp.result(), cmdpb::POP_NOT_ALLOWED_FOR_ACCOUNT);
    EXPECT_EQ(resp.result_msg(), "not here");
    EXPECT_FALSE(resp.has_dns_server2());
    EXPECT_TRUE(resp.has_dns_server1());
  }
  EXPECT_EQ(s.session()["registered_by"], "register");
  // An undecodable registration body is refused.
  auto bad = tdtRequest(*c, "POST", "/api_v1/register.pb", std::string("\xff\xff\xff", 3), 6667);
  ASSERT_TRUE(bad.response);
  EXPECT_EQ(bad.response->status, 400);
  // Posture and network reports get an allowed answer and are recorded.
  cmdpb::DevicePostureReportReq posture;
  posture.set_os_type(proto::OS_LINUX);
  auto p = tdtRequest(*c, "POST", "/api_v1/device_posture_report.pb", posture.SerializeAsString(), 6668);
  ASSERT_TRUE(p.response);
  cmdpb::DevicePostureReportResp pr;
  ASSERT_TRUE(pr.ParseFromString(p.response->body));
  EXPECT_TRUE(pr.has_result());
  EXPECT_EQ(pr.result(), 0);
  EXPECT_TRUE(journalHas(s.journal(), "request", [](const json& e) {
    return e["path"] == "/api_v1/device_posture_report.pb" && e["body"]["os_type"] == "OS_LINUX";
  }));
}

TEST(Commands, PushesReachTheClientAndResponsesAreMatched) {
  Sim s;
  auto c = s.connect();
  json r = s.sim->control({{"cmd", "command"}, {"name", "echo"}, {"payload", {{"payload", "aGVsbG8="}}}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  auto echo = nextCommand(*c);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->command_id(), cmdpb::Command_Id_echo);
  EXPECT_EQ(echo->command_type(), cmdpb::Command_Type_request);
  EXPECT_EQ(echo->correlation_id(), r["correlation_id"].get<uint32_t>());
  cmdpb::EchoReq er;
  ASSERT_TRUE(er.ParseFromString(echo->command_payload()));
  EXPECT_EQ(er.payload(), "hello");
  cmdpb::EchoResp answer;
  answer.set_payload(er.payload());
  c->send(250, commandBytes(0, 1, echo->correlation_id(), &answer));
  EXPECT_TRUE(zavo::testbed::waitFor([&] {
    return journalHas(s.journal(), "command_response", [](const json& e) {
      return e["matched"] == true && e["payload"]["payload"] == "aGVsbG8=";
    });
  }));

  struct Push {
    const char* name;
    json payload;
    int id;
  } pushes[] = {
      {"disconnect", {{"reason", "MFA_DEVICE_REVOKED"}, {"time_to_expire_sec", "120"}, {"grace_time", true}}, 22},
      {"disconnect", {{"reason", 11}, {"access_policy_message", "soon"}}, 22},
      {"reconnect", {{"select_best_pop", true}}, 9},
      {"pmtud_test", {{"mtu", 1400}, {"garbage", std::string(1800, 'A')}}, 15},
      {"configuration_update", {{"never_off_enabled_linux", true}, {"start_minimized", false}}, 24},
  };
  for (const auto& p : pushes) {
    json a = s.sim->control({{"cmd", "command"}, {"name", p.name}, {"payload", p.payload}});
    ASSERT_TRUE(a["ok"]) << p.name << ": " << a.dump();
    auto got = nextCommand(*c);
    ASSERT_TRUE(got) << p.name;
    EXPECT_EQ(got->command_id(), p.id);
    if (p.id == 22) {
      cmdpb::DisconnectReq d;
      ASSERT_TRUE(d.ParseFromString(got->command_payload()));
      EXPECT_TRUE(d.has_reason());
      if (d.reason() == cmdpb::MFA_DEVICE_REVOKED) {
        EXPECT_EQ(d.time_to_expire_sec(), 120);
        EXPECT_TRUE(d.grace_time());
      } else {
        EXPECT_EQ(d.reason(), cmdpb::SSO_SESSION_WILL_EXPIRE);
        EXPECT_EQ(d.access_policy_message(), "soon");
      }
    }
    if (p.id == 15) {
      cmdpb::PmtudTestReq m;
      ASSERT_TRUE(m.ParseFromString(got->command_payload()));
      EXPECT_EQ(m.mtu(), 1400u);
      EXPECT_TRUE(m.has_garbage());
    }
    if (p.id == 24) {
      cmdpb::ConfigurationUpdateReq u;
      ASSERT_TRUE(u.ParseFromString(got->command_payload()));
      EXPECT_TRUE(u.never_off_enabled_linux());
      EXPECT_FALSE(u.has_never_off_enabled());
    }
  }
  EXPECT_EQ(s.session()["pending_commands"], 5);
  // A payload that does not fit its type is refused, nothing is sent.
  json bad = s.sim->control({{"cmd", "command"}, {"name", "pmtud_test"}, {"payload", {{"no_such_field", 1}}}});
  EXPECT_FALSE(bad["ok"]);
}

TEST(Commands, ClientRequestsAreAnsweredOrRecorded) {
  Sim s;
  auto c = s.connect();
  cmdpb::EchoReq e;
  e.set_payload(std::string("\x00\x01ping", 6));
  c->send(250, commandBytes(0, 0, 77, &e));
  auto r = nextCommand(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_type(), cmdpb::Command_Type_response);
  EXPECT_EQ(r->correlation_id(), 77u);
  cmdpb::EchoResp er;
  ASSERT_TRUE(er.ParseFromString(r->command_payload()));
  EXPECT_EQ(er.payload(), e.payload());

  c->send(250, commandBytes(11, 0, 78, nullptr));
  r = nextCommand(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_id(), cmdpb::Command_Id_keepalive);
  EXPECT_FALSE(r->has_command_payload());

  c->send(250, commandBytes(12, 0, 79, nullptr));
  r = nextCommand(*c);
  ASSERT_TRUE(r);
  cmdpb::GetInfoResp gi;
  ASSERT_TRUE(gi.ParseFromString(r->command_payload()));
  EXPECT_EQ(gi.pop_id(), 101u);

  // set_inactivity_timeout: recorded, not answered
  cmdpb::SetInactivityTimeoutReq t;
  t.set_timeout(900);
  c->send(250, commandBytes(13, 0, 80, &t));
  // report_never_off_bypass: recorded and answered
  cmdpb::ReportNeverOffBypassReq b;
  auto* br = b.add_bypass_requests();
  br->set_bypass_timestamp(1700000000);
  br->set_bypass_duration_sec(600);
  br->set_bypass_reason("travel");
  c->send(250, commandBytes(25, 0, 81, &b));
  r = nextCommand(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_id(), cmdpb::Command_Id_report_never_off_bypass);
  EXPECT_EQ(r->correlation_id(), 81u);
  EXPECT_EQ(s.session()["inactivity_timeout"], 900);
  json j = s.journal();
  EXPECT_TRUE(journalHas(j, "command_request", [](const json& x) {
    return x["id"] == 25 && x["payload"]["bypass_requests"][0]["bypass_reason"] == "travel";
  }));
  // unsupported id: recorded, no answer; undecodable bytes: counted; the session goes on
  c->send(250, commandBytes(1, 0, 82, nullptr));
  c->send(250, Bytes{0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(c->receive(std::chrono::milliseconds(300)));
  EXPECT_TRUE(journalHas(s.journal(), "unsupported_command"));
  EXPECT_EQ(s.session()["bad_commands"], 1);
  c->send(250, commandBytes(11, 0, 83, nullptr));
  EXPECT_TRUE(nextCommand(*c));
}

TEST(Commands, MutedSessionGetsNoAnswerButKeepsRecording) {
  Sim s;
  auto c = s.connect();
  ASSERT_TRUE(s.sim->control({{"cmd", "mute"}})["ok"]);
  c->send(250, commandBytes(11, 0, 5, nullptr));
  EXPECT_FALSE(c->receive(std::chrono::milliseconds(400)));
  EXPECT_TRUE(journalHas(s.journal(), "command_request", [](const json& e) { return e["id"] == 11; }));
  ASSERT_TRUE(s.sim->control({{"cmd", "mute"}, {"on", false}})["ok"]);
  c->send(250, commandBytes(11, 0, 6, nullptr));
  EXPECT_TRUE(nextCommand(*c));
}
