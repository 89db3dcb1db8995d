// The service's register answer and the login path.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "base/rt.hpp"
#include "zavolib/zavo_log.h"
#include "session/zavo_unauth_tunnel.hpp"

#include "dtls_cmd_v2.pb-c.h"

using namespace zavo::zavolib;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int level, const char*, int, const char* msg) {
  g_lines.push_back(std::to_string(level) + " " + msg);
}

class UnauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    set_file_log_level(1);
  }
};

TEST_F(UnauthTest, DefaultsAndFields) {
  auto r = unauth_tun_parse_register_json(R"({"user": "u", "account": "a", "account_id": 5, "token": "tok",
      "authenticated": true, "office_mode": "1", "device_posture": 6,
      "dns_servers": ["x", "0.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"],
      "posture_config_version": 3, "latitude": 1.5})");
  ASSERT_NE(r, nullptr);
  const auto& rec = *r->record();
  EXPECT_STREQ(rec.user, "u");
  EXPECT_EQ(rec.account_id, 5u);
  EXPECT_EQ(rec.site_id, 0xFFFFFFFFu);
  EXPECT_EQ(rec.vpn_reg_result, 13u);
  EXPECT_STREQ(rec.token, "tok");
  EXPECT_EQ(rec.authenticated, 1);
  EXPECT_EQ(rec.in_office_mode, 1);
  EXPECT_EQ(rec.dns1, htonl(0x0A000001));
  EXPECT_EQ(rec.dns2, htonl(0x0A000002));
  EXPECT_EQ(rec.posture_config.posture_products_bitmask, 6u);
  EXPECT_EQ(rec.posture_config.posture_config_version, 3u);
  EXPECT_DOUBLE_EQ(rec.latitude, 1.5);
  EXPECT_EQ(rec.ws, nullptr);

  EXPECT_EQ(unauth_tun_parse_register_json("nope"), nullptr);
  EXPECT_EQ(unauth_tun_parse_register_json(nullptr), nullptr);
  for (const auto& l : g_lines) EXPECT_EQ(l.find("tok"), std::string::npos) << l;
}

TEST_F(UnauthTest, HeadlessUserCodeRecovery) {
  auto fromUrl = unauth_tun_parse_register_json(R"({"device_authorization": {"user_code": "",
      "verification_url": "https://login/device",
      "verification_url_complete": "https://login/device?x=1&user_code=ABCD-1234&y=2#frag", "interval": 5}})");
  const auto& h = fromUrl->record()->headless_authorization;
  EXPECT_STREQ(h.user_code, "ABCD-1234");
  EXPECT_EQ(h.interval_sec, 5u);
  EXPECT_STREQ(h.message,
               "To sign in, use a web browser to open the page https://login/device and enter the code ABCD-1234 to "
               "authenticate.");

  auto fromMessage = unauth_tun_parse_register_json(
      R"({"device_authorization": {"message": "Open the page and enter QWERTY12."}})");
  EXPECT_STREQ(fromMessage->record()->headless_authorization.user_code, "QWERTY12");
  EXPECT_EQ(headlessExtractUserCode(nullptr, "code abc123 only lower"), "");
  EXPECT_EQ(headlessExtractUserCode(nullptr, (std::string(5000, ' ') + "ABCDEFG").c_str()), "");  // not searched
}

TEST_F(UnauthTest, CertificateAnswerGivesHintAndChallenge) {
  Proto__DtlsCmdV2__CertificateVpnClientResp resp;
  proto__dtls_cmd_v2__certificate_vpn_client_resp__init(&resp);
  char hint[] = "CN=device";
  resp.certificate_hint = hint;
  uint8_t challenge[] = {1, 2, 3, 4};
  resp.has_challenge_encrypted = 1;
  resp.challenge_encrypted.data = challenge;
  resp.challenge_encrypted.len = sizeof challenge;
  std::vector<uint8_t> packed(proto__dtls_cmd_v2__certificate_vpn_client_resp__get_packed_size(&resp));
  proto__dtls_cmd_v2__certificate_vpn_client_resp__pack(&resp, packed.data());
  const std::string b64 = zavo::rt::base64_encode(packed.data(), packed.size());

  auto r = unauth_tun_parse_register_json(
      (R"({"vpn_reg_result": 9, "cert_hint": "old", "cert_resp_b64": ")" + b64 + "\"}").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->record()->cert_hint, "CN=device");
  ASSERT_EQ(r->record()->cert_challenge_size, 4u);
  EXPECT_EQ(r->record()->cert_challenge[3], 4);

  auto other = unauth_tun_parse_register_json((R"({"vpn_reg_result": 0, "cert_resp_b64": ")" + b64 + "\"}").c_str());
  EXPECT_EQ(other->record()->cert_challenge, nullptr);
  auto bad = unauth_tun_parse_register_json(R"({"vpn_reg_result": 8, "cert_resp_b64": "%%%"})");
  EXPECT_EQ(bad->record()->cert_hint, nullptr);
}

TEST(LoginPath, ComponentsAreEncoded) {
  char buf[ZAVO_LOGIN_PATH_BUFFER];
  int n = zavo_get_login_path_and_params("acme", "ZavoClientLib://login", 8, 0, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, "/login?interactive=false&ws=acme&token_n_device_posture=true&redirect_uri=ZavoClientLib%3A%2F%2Flogin");
  EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
  zavo_get_login_path_and_params("acme&redirect_uri=http://evil", "x", 0, 0, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, "/login?interactive=false&ws=acme%26redirect_uri%3Dhttp%3A%2F%2Fevil&state_by_post=true&redirect_uri=x");
  EXPECT_EQ(zavo_get_login_path_and_params("a", "b", 0, 0, 0, nullptr, 0), -1);
}

TEST(LoginErrorText, PlainAndQueryFormsForCodesOneToSeventeenOnly) {
  char buf[ZAVO_LOGIN_ERROR_TEXT_BUFFER];
  EXPECT_EQ(zavo_login_error_text(1, false, buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "MFA error");
  zavo_login_error_text(17, false, buf, sizeof buf);
  EXPECT_STREQ(buf, "Invalid registration code");
  zavo_login_error_text(2, true, buf, sizeof buf);
  EXPECT_STREQ(buf, "&error=Incorrect%20credentials");
  for (int code : {0, 18, -5, 1000}) {
    std::strcpy(buf, "untouched");
    EXPECT_EQ(zavo_login_error_text(code, false, buf, sizeof buf), 0) << code;
    EXPECT_STREQ(buf, "untouched") << "nothing written for " << code;
  }
  char small[8];
  EXPECT_EQ(zavo_login_error_text(5, false, small, sizeof small), 50) << "the length it needed, as snprintf";
  EXPECT_STREQ(small, "Connect");
  EXPECT_EQ(zavo_login_error_text(1, false, nullptr, 0), -1);
}

}  // namespace
