// Golden encodings of the two messages the tunnel library writes first on a
// fresh tunnel. The bytes were produced with `protoc --encode` from the text
// below; the test checks both generated forms against them and asks protoc to
// decode them again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dtls_cmd_v2.pb-c.h"
#include "dtls_cmd_v2.pb.h"

namespace {

namespace cmd = proto::dtls_cmd_v2;

std::string fromHex(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

// echo request, correlation id 12,345,678 (12 s mod 64, 345,678 us), payload
// an EchoReq of "ping".
const char kEchoCommandHex[] = "080010001d4e61bc0052060a0470696e67";
const char kEchoCommandText[] =
    "command_id: echo\n"
    "command_type: request\n"
    "correlation_id: 12345678\n"
    "command_payload: \"\\n\\004ping\"\n";

// A registration as the tunnel provider sends it with device posture off:
// the six always-set capability bits plus support_tdt,
// support_confidence_levels and vpn_clnt_support_user_notifications.
const char kRegisterHex[] =
    "08f0bdf3d589cf959a1212076465736b746f70180420012803320431322e"
    "383a06352e31302e3240ba8e034880a30562056465762d316a06686f7374"
    "2d31800180a08080c08d82078801019001009a011130323a30303a30303a"
    "30303a30303a3031a2012430303030303030302d303030302d343030302d"
    "383030302d303030303030303030303031a80102b2011130323a30303a30"
    "303a30303a30303a3031b2011130323a30303a30303a30303a30303a3032"
    "b80102";
const char kRegisterText[] =
    "device_id: 1311768467463790320\n"
    "device_type: \"desktop\"\n"
    "device_category: DEVICE_CATEGORY_DESKTOP\n"
    "connectivity_type: CONN_WIFI\n"
    "os_type: OS_LINUX\n"
    "os_version: \"12.8\"\n"
    "client_version_name: \"5.10.2\"\n"
    "client_version_number: 51002\n"
    "device_uptime: 86400\n"
    "visible_device_id: \"dev-1\"\n"
    "visible_device_name: \"host-1\"\n"
    "capabilities: 3949909623443456\n"
    "client_release_group: GA\n"
    "is_tcp: false\n"
    "device_mac_address: \"02:00:00:00:00:01\"\n"
    "device_uuid: \"00000000-0000-4000-8000-000000000001\"\n"
    "client_config_version: 2\n"
    "all_mac_addresses: \"02:00:00:00:00:01\"\n"
    "all_mac_addresses: \"02:00:00:00:00:02\"\n"
    "capabilities_higher: 2\n";

constexpr uint64_t kCapabilities =
    (static_cast<uint64_t>(cmd::vpn_clnt_has_webserver | cmd::vpn_clnt_support_seq |
                           cmd::vpn_clnt_support_iperf |
                           cmd::vpn_clnt_support_logout_notification |
                           cmd::vpn_clnt_supports_auth_response_redirect |
                           cmd::vpn_clnt_support_multi_tunnel | cmd::support_confidence_levels |
                           cmd::vpn_clnt_support_user_notifications)
     << 32) |
    cmd::support_tdt;

std::string packC(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  EXPECT_EQ(protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data())), out.size());
  return out;
}

// Runs protoc on `input` and returns its standard output; empty on failure.
std::string runProtoc(const std::string& mode, const std::string& type, const std::string& input) {
  char path[] = "/tmp/zavo_proto_golden_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string command = std::string("'") + ZAVO_PROTOC + "' -I '" + ZAVO_PROTO_DIR +
                                "' --" + mode + "=" + type + " dtls_cmd_v2.proto < '" + path +
                                "' 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      if (pclose(pipe) != 0) out.clear();
    }
  }
  unlink(path);
  return out;
}

TEST(Golden, EchoRequestCommand) {
  const std::string golden = fromHex(kEchoCommandHex);

  cmd::EchoReq echo;
  echo.set_payload("ping");
  cmd::Command command;
  command.set_command_id(cmd::Command_Id_echo);
  command.set_command_type(cmd::Command_Type_request);
  command.set_correlation_id(12 * 1000000 + 345678);
  command.set_command_payload(echo.SerializeAsString());
  EXPECT_EQ(command.SerializeAsString(), golden);

  uint8_t inner[16];
  Proto__DtlsCmdV2__EchoReq cEcho = PROTO__DTLS_CMD_V2__ECHO_REQ__INIT;
  cEcho.has_payload = 1;
  cEcho.payload = {4, reinterpret_cast<uint8_t*>(const_cast<char*>("ping"))};
  const size_t innerLen = proto__dtls_cmd_v2__echo_req__pack(&cEcho, inner);
  Proto__DtlsCmdV2__Command cCommand = PROTO__DTLS_CMD_V2__COMMAND__INIT;
  cCommand.command_id = PROTO__DTLS_CMD_V2__COMMAND__ID__echo;
  cCommand.command_type = PROTO__DTLS_CMD_V2__COMMAND__TYPE__request;
  cCommand.correlation_id = 12345678;
  cCommand.has_command_payload = 1;
  cCommand.command_payload = {innerLen, inner};
  EXPECT_EQ(packC(&cCommand.base), golden);

  EXPECT_EQ(runProtoc("decode", "proto.dtls_cmd_v2.Command", golden), kEchoCommandText);
  EXPECT_EQ(runProtoc("encode", "proto.dtls_cmd_v2.Command", kEchoCommandText), golden);
}

TEST(Golden, RegisterVpnClientRequest) {
  const std::string golden = fromHex(kRegisterHex);
  ASSERT_EQ(golden.size(), 183u);
  EXPECT_EQ(kCapabilities, 3949909623443456ull);

  cmd::RegisterVpnClientReq req;
  req.set_device_id(0x123456789ABCDEF0ull);
  req.set_device_type("desktop");
  req.set_device_category(proto::DEVICE_CATEGORY_DESKTOP);
  req.set_connectivity_type(proto::CONN_WIFI);
  req.set_os_type(proto::OS_LINUX);
  req.set_os_version("12.8");
  req.set_client_version_name("5.10.2");
  req.set_client_version_number(51002);
  req.set_device_uptime(86400);
  req.set_visible_device_id("dev-1");
  req.set_visible_device_name("host-1");
  req.set_capabilities(kCapabilities);
  req.set_client_release_group(proto::GA);
  req.set_is_tcp(false);
  req.set_device_mac_address("02:00:00:00:00:01");
  req.set_device_uuid("00000000-0000-4000-8000-000000000001");
  req.set_client_config_version(2);
  req.add_all_mac_addresses("02:00:00:00:00:01");
  req.add_all_mac_addresses("02:00:00:00:00:02");
  req.set_capabilities_higher(cmd::vpn_clnt_idp_token_validity);
  EXPECT_EQ(req.SerializeAsString(), golden);

  cmd::RegisterVpnClientReq parsed;
  ASSERT_TRUE(parsed.ParseFromString(golden));
  EXPECT_FALSE(parsed.has_client_core_version());
  EXPECT_FALSE(parsed.has_mfa_cookie());
  EXPECT_FALSE(parsed.has_sso_session());
  EXPECT_FALSE(parsed.has_sso_cookie());

  // Decoded by the plain-record form and written again: the same bytes.
  Proto__DtlsCmdV2__RegisterVpnClientReq* c = proto__dtls_cmd_v2__register_vpn_client_req__unpack(
      nullptr, golden.size(), reinterpret_cast<const uint8_t*>(golden.data()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capabilities, kCapabilities);
  EXPECT_EQ(packC(&c->base), golden);
  proto__dtls_cmd_v2__register_vpn_client_req__free_unpacked(c, nullptr);

  EXPECT_EQ(runProtoc("decode", "proto.dtls_cmd_v2.RegisterVpnClientReq", golden), kRegisterText);
  EXPECT_EQ(runProtoc("encode", "proto.dtls_cmd_v2.RegisterVpnClientReq", kRegisterText), golden);
}

}  // namespace
