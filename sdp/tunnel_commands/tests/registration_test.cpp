// Registration request from the device information, and the reading of the
// registration answer into the tunnel state.

#include "test_support.hpp"

#include <tunnel_commands/registration.hpp>

#include <gtest/gtest.h>

#include "dtls_cmd_v2.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <set>

namespace zavo::zavolib::commands::test {
namespace {

struct Platform {
  const char* name;
  uint32_t osType;
  uint32_t category;
  const char* osName;
  const char* deviceType;
};
const Platform kLinux{"Linux", 3, 4, "Linux", "Linux"};
const Platform kMac{"Mac", 5, 4, "macOS", "Mac"};

DeviceInfo fixture(const Platform& p) {
  DeviceInfo d;
  d.device_id = 0x1122334455667788ull;
  d.conn_type = 3;
  d.os_type = p.osType;
  d.device_category = p.category;
  d.client_version_number = 50123;
  d.device_uptime = 86400;
  d.os_version = "6.1.0";
  d.device_type = p.deviceType;
  d.cpu_architecture = "x86_64";
  d.client_version_name = "5.1.2.3";
  d.visible_device_id = "VDID-1";
  d.visible_device_name = "workstation";
  d.device_mac_address = "02:00:00:00:00:01";
  d.device_uuid = "4c4c4544-0031-3510-8051-b7c04f4d4e31";
  d.client_release_group = 1;
  for (int i = 0; i < 12; ++i) d.all_mac_addresses.push_back("02:00:00:00:00:" + std::to_string(10 + i));
  d.os_info.os_name = p.osName;
  return d;
}

std::set<std::string> setFields(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::set<std::string> names;
  for (auto* f : fields) names.insert(f->name());
  return names;
}

class RegistrationRequestTest : public ::testing::TestWithParam<Platform> {};

TEST_P(RegistrationRequestTest, SetsExactlyTheListedFieldsFromTheRecord) {
  const Platform& p = GetParam();
  RegistrationRequest out;
  ASSERT_EQ(buildRegistrationRequest(fixture(p), true, CapabilityOptions{}, out), Result::ERR_OK);
  proto::dtls_cmd_v2::RegisterVpnClientReq req;
  ASSERT_TRUE(req.ParseFromArray(out.packed.data(), static_cast<int>(out.packed.size())));
  const std::set<std::string> expected = {
      "device_id", "device_type", "device_category", "connectivity_type", "os_type", "os_version",
      "client_version_name", "client_version_number", "device_uptime", "visible_device_id",
      "visible_device_name", "capabilities", "client_release_group", "is_tcp", "device_mac_address",
      "device_uuid", "client_config_version", "all_mac_addresses", "capabilities_higher"};
  EXPECT_EQ(setFields(req), expected);
  EXPECT_EQ(req.device_id(), 0x1122334455667788ull);
  EXPECT_EQ(static_cast<uint32_t>(req.os_type()), p.osType);
  EXPECT_EQ(req.device_type(), p.deviceType);
  EXPECT_EQ(req.device_category(), proto::DEVICE_CATEGORY_DESKTOP);
  EXPECT_EQ(req.connectivity_type(), proto::CONN_WIRED);
  EXPECT_TRUE(req.is_tcp());
  EXPECT_EQ(req.client_config_version(), 2u);
  EXPECT_EQ(req.capabilities_higher(), 2u);
  ASSERT_EQ(req.all_mac_addresses_size(), 12);
  EXPECT_EQ(req.all_mac_addresses(11), "02:00:00:00:00:21");
  EXPECT_EQ(req.client_release_group(), proto::GA);

  // The library's form reads the same values.
  auto c = unpackAs<Proto__DtlsCmdV2__RegisterVpnClientReq>(proto__dtls_cmd_v2__register_vpn_client_req__descriptor,
                                                           out.packed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n_all_mac_addresses, 12u);
  EXPECT_EQ(static_cast<uint32_t>(c->os_type), p.osType);
  EXPECT_STREQ(c->device_uuid, "4c4c4544-0031-3510-8051-b7c04f4d4e31");

  EXPECT_NE(out.json.find("\"deviceId\": \"1234605616436508552\""), std::string::npos) << out.json;
  EXPECT_NE(out.json.find("\"allMacAddresses\""), std::string::npos);
  EXPECT_NE(out.json.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Platforms, RegistrationRequestTest, ::testing::Values(kLinux, kMac),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegistrationRequest, OutOfRangeRecordValuesAreSentAsUnknown) {
  LogCapture logs;
  DeviceInfo d = fixture(kLinux);
  d.device_category = 6;
  d.conn_type = 4;
  d.os_type = 9;
  RegistrationRequest out;
  ASSERT_EQ(buildRegistrationRequest(d, false, {}, out), Result::ERR_OK);
  proto::dtls_cmd_v2::RegisterVpnClientReq req;
  ASSERT_TRUE(req.ParseFromArray(out.packed.data(), static_cast<int>(out.packed.size())));
  EXPECT_TRUE(req.has_device_category());
  EXPECT_EQ(req.device_category(), proto::DEVICE_CATEGORY_UNKNOWN);
  EXPECT_EQ(req.connectivity_type(), proto::CONN_UNKNOWN);
  EXPECT_EQ(req.os_type(), proto::OS_UNKNOWN);
  EXPECT_FALSE(req.is_tcp());
  EXPECT_TRUE(logs.has("warning", "device category unknown 6 !"));
  EXPECT_TRUE(logs.has("warning", "connectivity type unknown 4 !"));
}

TEST(RegistrationRequest, RecordsThatCannotBeSentAreRefused) {
  DeviceInfo d = fixture(kLinux);
  d.all_mac_addresses.push_back("02:00:00:00:00:99");
  RegistrationRequest out;
  EXPECT_EQ(buildRegistrationRequest(d, false, {}, out), Result::ERR_ARG);
  d = fixture(kLinux);
  d.client_release_group = 7;
  EXPECT_EQ(buildRegistrationRequest(d, false, {}, out), Result::ERR_ARG);
  EXPECT_TRUE(out.packed.empty());
}

TEST(RegistrationRequest, EncodingOf8192BytesIsSentAnd8193IsNot) {
  LogCapture logs;
  DeviceInfo d = fixture(kLinux);
  RegistrationRequest out;
  ASSERT_EQ(buildRegistrationRequest(d, false, {}, out), Result::ERR_OK);
  // Grow device_type until the encoding is exactly 8,192 bytes.
  const std::size_t base = out.packed.size();
  std::size_t pad = kMaxRegisterRequestSize - base;
  for (int tries = 0; tries < 4; ++tries) {
    d.device_type = std::string(pad, 'x');
    ASSERT_EQ(buildRegistrationRequest(d, false, {}, out), Result::ERR_OK);
    if (out.packed.size() == kMaxRegisterRequestSize) break;
    pad -= out.packed.size() - kMaxRegisterRequestSize;
  }
  ASSERT_EQ(out.packed.size(), kMaxRegisterRequestSize);
  d.device_type.push_back('x');
  RegistrationRequest big;
  EXPECT_EQ(buildRegistrationRequest(d, false, {}, big), Result::ERR_MEM);
  EXPECT_TRUE(big.packed.empty());
  EXPECT_TRUE(logs.has("error", "packed register request is too big (8193 > 8192)"));
}

TEST(RegistrationRequest, CapabilityBits) {
  const uint64_t six = (1ull << 34) | (1ull << 35) | (1ull << 37) | (1ull << 38) | (1ull << 43) | (1ull << 50);
  EXPECT_EQ(registrationCapabilities({}), six);
  CapabilityOptions provider{true, false, true, true};
  EXPECT_EQ(registrationCapabilities(provider), six | (1ull << 12) | (1ull << 49) | (1ull << 51));
  CapabilityOptions posture{false, true, false, false};
  EXPECT_EQ(registrationCapabilities(posture), six | (1ull << 36) | (1ull << 41));
  // The named bits agree with the schema's enumerations.
  EXPECT_EQ(capability::vpn_clnt_support_user_notifications,
            static_cast<uint64_t>(proto::dtls_cmd_v2::vpn_clnt_support_user_notifications) << 32);
  EXPECT_EQ(capability::support_tdt, static_cast<uint64_t>(proto::dtls_cmd_v2::support_tdt));
}

// ---- answers -----------------------------------------------------------

class RecordingHost final : public RegistrationHost {
 public:
  std::vector<std::pair<Result, std::string>> messages;
  std::vector<std::tuple<std::string, uint32_t, std::optional<std::string>>> servers;
  int china = 0;
  void serviceMessage(Result c, const std::string& t) override { messages.emplace_back(c, t); }
  void serverInfo(const std::string& n, uint32_t id, const std::optional<std::string>& g) override {
    servers.emplace_back(n, id, g);
  }
  void chinaPop() override { ++china; }
};

using Resp = proto::dtls_cmd_v2::RegisterVpnClientResp;

Resp vpnUser() {
  Resp r;
  r.set_is_site(false);
  r.set_ip(0x0100000Au);  // 10.0.0.1
  r.set_dns_server1(0x0200000Au);
  r.set_dns_server2(0x0300000Au);
  r.set_account_srv_from(0x0000FEA9u);
  r.set_account_srv_to(0xFFFFFEA9u);
  return r;
}

Result read(const Resp& r, RegistrationState& s, RecordingHost& h, RegistrationReadOptions o = {}) {
  const std::string bytes = r.SerializePartialAsString();
  return readRegistrationResponse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                  s, h, o);
}

struct RefusalRow {
  int result;
  Result code;
  const char* log;
};

TEST(RegistrationAnswer, RefusingResultsMapToLibraryCodesAndHandOnTheText) {
  const RefusalRow rows[] = {
      {1, Result::ERR_MFA_COOKIE_INVALID, "invalid mfa cookie"},
      {2, Result::ERR_REG_ACCESS_DENIED, "user not allowed to register"},
      {3, Result::ERR_MFA_DEVICE_REVOKED, "device is revoked!"},
      {4, Result::ERR_SSO_COOKIE_INVALID, "invalid SSO cookie"},
      {5, Result::ERR_OS_IN_BLACKLIST, "device OS is at black list for this account"},
      {6, Result::ERR_SSO_LOGIN_NEEDED, "must login with SSO"},
      {7, Result::ERR_SSO_NOT_ALLOWED, "Login with SSO is not allowed"},
      {18, Result::ERR_SITE_IN_BLACKLIST, "VPN user is blacklisted"},
      {37, Result::ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, "pop not allowed for account"},
  };
  for (const auto& row : rows) {
    LogCapture logs;
    RegistrationState s;
    RecordingHost h;
    Resp r = vpnUser();
    r.set_result(static_cast<proto::dtls_cmd_v2::vpn_user_reg_result>(row.result));
    r.set_result_msg("ask your administrator");
    EXPECT_EQ(read(r, s, h), row.code) << row.result;
    EXPECT_TRUE(logs.contains(row.log)) << row.result;
    EXPECT_TRUE(logs.contains("reg result text=\"ask your administrator\""));
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].first, row.code);
    EXPECT_EQ(s.tunnel_ip, 0u);  // nothing applied
  }
  EXPECT_EQ(toLibraryCode(Result::ERR_POP_NOT_ALLOWED_FOR_ACCOUNT), -99);
}

TEST(RegistrationAnswer, OtherResultsAreUnknownWithoutText) {
  for (int result : {8, 9, 11, 12, 13, 38, 48, 49, 1000}) {
    LogCapture logs;
    RegistrationState s;
    RecordingHost h;
    Proto__DtlsCmdV2__RegisterVpnClientResp c;
    proto__dtls_cmd_v2__register_vpn_client_resp__init(&c);
    c.has_result = 1;
    c.result = static_cast<Proto__DtlsCmdV2__VpnUserRegResult>(result);
    c.result_msg = const_cast<char*>("text");
    EXPECT_EQ(handleRegistrationResponse(c, s, h), Result::ERR_UNKNOWN) << result;
    EXPECT_TRUE(logs.has("error", "unknown reg result! " + std::to_string(result)));
    EXPECT_TRUE(h.messages.empty());
  }
  // A refusal without a text hands nothing to the error reporting.
  RegistrationState s;
  RecordingHost h;
  Resp r;
  r.set_result(proto::dtls_cmd_v2::USER_NOT_ALLOWED);
  EXPECT_EQ(read(r, s, h), Result::ERR_REG_ACCESS_DENIED);
  EXPECT_TRUE(h.messages.empty());
}

TEST(RegistrationAnswer, InvalidAnswersChangeNothing) {
  RecordingHost h;
  RegistrationState s;
  s.tunnel_ip = 77;
  s.dns_domains = {"keep.example"};
  LogCapture logs;
  EXPECT_EQ(read(Resp{}, s, h), Result::ERR_ARG);
  EXPECT_TRUE(logs.has("error", "invalid register response, is_site field is missing"));
  Resp r = vpnUser();
  r.clear_dns_server2();
  EXPECT_EQ(read(r, s, h), Result::ERR_ARG);
  EXPECT_TRUE(logs.has("error", "invalid register response, fields are missing for vpn user"));
  EXPECT_EQ(s.tunnel_ip, 77u);
  EXPECT_EQ(s.dns_domains, std::vector<std::string>{"keep.example"});

  const std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
  EXPECT_EQ(readRegistrationResponse(junk, s, h), Result::ERR_MEM);
  EXPECT_TRUE(logs.has("error", "cannot allocate memory for protobuf register response"));
  // Longer than the 8,192-byte read buffer: refused before decoding.
  Resp big = vpnUser();
  big.set_pop_name(std::string(9000, 'p'));
  EXPECT_EQ(read(big, s, h), Result::ERR_MEM);
  EXPECT_EQ(s.tunnel_ip, 77u);
}

TEST(RegistrationAnswer, VpnUserAnswerWithoutResultRegisters) {
  RecordingHost h;
  RegistrationState s;
  Resp r = vpnUser();
  r.set_worker_id(7);
  r.set_client_src_ip(0x0401A8C0u);
  r.set_zavod_time_epoch_msec(1'700'000'000'000);
  RegistrationReadOptions o;
  o.arrival = std::chrono::system_clock::time_point{std::chrono::milliseconds(1'700'000'000'250)};
  EXPECT_EQ(read(r, s, h, o), Result::ERR_OK);
  EXPECT_FALSE(s.is_site);
  EXPECT_EQ(s.tunnel_ip, 0x0100000Au);
  EXPECT_EQ(s.dns_server1, 0x0200000Au);
  EXPECT_EQ(s.dns_server2, 0x0300000Au);
  ASSERT_TRUE(s.service_range);
  EXPECT_EQ(s.service_range->first, 0x0000FEA9u);
  EXPECT_EQ(s.worker_id, 7);
  EXPECT_EQ(s.client_src_ip, 0x0401A8C0u);
  EXPECT_EQ(s.clock_difference_ms, 250);
  EXPECT_TRUE(h.servers.empty());  // no PoP identity in the answer
}

TEST(RegistrationAnswer, RangeWithOnlyOneEndIsUnsetButAddressesAreTaken) {
  RecordingHost h;
  RegistrationState s;
  s.service_range = std::make_pair(1u, 2u);
  Resp r = vpnUser();
  r.clear_account_srv_to();
  EXPECT_EQ(read(r, s, h), Result::ERR_OK);
  EXPECT_FALSE(s.service_range);
  // The address and DNS servers of a validated answer are in effect.
  EXPECT_EQ(s.tunnel_ip, 0x0100000Au);
  EXPECT_EQ(s.dns_server2, 0x0300000Au);
}

TEST(RegistrationAnswer, SiteAnswerClearsAddressesAndRange) {
  RecordingHost h;
  RegistrationState s;
  s.tunnel_ip = 5;
  s.service_range = std::make_pair(1u, 2u);
  Resp r;
  r.set_result(proto::dtls_cmd_v2::SUCCESS);
  r.set_is_site(true);
  LogCapture logs;
  EXPECT_EQ(read(r, s, h), Result::ERR_OK);
  EXPECT_TRUE(s.is_site);
  EXPECT_EQ(s.tunnel_ip, 0u);
  EXPECT_FALSE(s.service_range);
  EXPECT_TRUE(logs.has("error", "connected as a site, how strange"));
}

TEST(RegistrationAnswer, FortyDomainsKeepTheFirst32) {
  RecordingHost h;
  RegistrationState s;
  Resp r = vpnUser();
  for (int i = 0; i < 40; ++i) r.add_dns_domains("d" + std::to_string(i) + ".corp.example");
  EXPECT_EQ(read(r, s, h), Result::ERR_OK);
  ASSERT_EQ(s.dns_domains.size(), 32u);
  EXPECT_EQ(s.dns_domains.front(), "d0.corp.example");
  EXPECT_EQ(s.dns_domains.back(), "d31.corp.example");
}

TEST(RegistrationAnswer, PopIdentity) {
  struct Row {
    const char* group;
    bool production;
    const char* stored;
  };
  const Row rows[] = {{"production", true, "production"},
                      {"production-europe", false, "production-euro"},
                      {"Production", false, "Production"},
                      {"staging", false, "staging"}};
  for (const auto& row : rows) {
    RecordingHost h;
    RegistrationState s;
    Resp r = vpnUser();
    r.set_pop_name(std::string(70, 'n'));
    r.set_pop_id(41);
    r.set_pop_group(row.group);
    EXPECT_EQ(read(r, s, h), Result::ERR_OK);
    EXPECT_EQ(s.production_pop, row.production) << row.group;
    EXPECT_EQ(s.pop_group, row.stored);
    EXPECT_EQ(s.pop_name, std::string(63, 'n'));
    ASSERT_EQ(h.servers.size(), 1u);
    EXPECT_EQ(std::get<1>(h.servers[0]), 41u);
    EXPECT_EQ(std::get<2>(h.servers[0]), std::optional<std::string>(row.stored));
  }
  // A name without id: id 0; steering in charge: the host is not told.
  RecordingHost h;
  RegistrationState s;
  s.pop_id = 9;
  Resp r = vpnUser();
  r.set_pop_name("pop-a");
  r.set_is_china_pop(true);
  LogCapture logs;
  EXPECT_EQ(read(r, s, h, RegistrationReadOptions{true, std::nullopt}), Result::ERR_OK);
  EXPECT_EQ(s.pop_id, 0u);
  EXPECT_EQ(s.pop_name, "pop-a");
  EXPECT_TRUE(h.servers.empty());
  EXPECT_TRUE(logs.contains(">>> no pop id"));
  EXPECT_EQ(h.china, 1);
}

TEST(RegistrationWait, OnlyTheAwaitedAnswerIsTaken) {
  const std::string answer = vpnUser().SerializeAsString();
  const std::vector<uint8_t> payload(answer.begin(), answer.end());
  LogCapture logs;
  EXPECT_EQ(checkRegistrationReply(command(20, 1, 1234, &payload)).kind, RegistrationReplyKind::answer);
  EXPECT_EQ(checkRegistrationReply(command(20, 1, 1234, &payload)).payload, payload);
  EXPECT_EQ(checkRegistrationReply(command(20, 1, 1235, &payload)).kind, RegistrationReplyKind::ignore);
  EXPECT_EQ(checkRegistrationReply(command(20, 0, 1234, &payload)).kind, RegistrationReplyKind::ignore);
  EXPECT_EQ(checkRegistrationReply(command(0, 0, 1234, &payload)).kind, RegistrationReplyKind::ignore);
  EXPECT_EQ(checkRegistrationReply(command(20, 1, 1234, nullptr)).kind, RegistrationReplyKind::ignore);
  EXPECT_TRUE(logs.has("error", "invalid command response (id:20, type:1, corr_id:1234, has_payload:0), ignoring"));
  EXPECT_EQ(checkRegistrationReply(std::vector<uint8_t>{0xff}).kind, RegistrationReplyKind::undecodable);

  RegistrationRequest req;
  ASSERT_EQ(buildRegistrationRequest(fixture(kLinux), false, {}, req), Result::ERR_OK);
  auto message = prepareRegistrationCommand(req.packed);
  ASSERT_TRUE(message);
  auto c = writtenCommand(*message);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->command_id, PROTO__DTLS_CMD_V2__COMMAND__ID__register_vpn_client);
  EXPECT_EQ(c->correlation_id, 1234u);
  EXPECT_EQ(c->command_type, PROTO__DTLS_CMD_V2__COMMAND__TYPE__request);
}

}  // namespace
}  // namespace zavo::zavolib::commands::test
