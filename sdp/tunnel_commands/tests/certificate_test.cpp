// Certificate and challenge steps of the device-certificate login.

#include "test_support.hpp"

#include <tunnel_commands/certificate.hpp>

#include <gtest/gtest.h>

#include "dtls_cmd_v2.pb.h"

#include <openssl/evp.h>

namespace zavo::zavolib::commands::test {
namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

proto::dtls_cmd_v2::CertificateVpnClientReq parse(const std::vector<uint8_t>& b) {
  proto::dtls_cmd_v2::CertificateVpnClientReq r;
  EXPECT_TRUE(r.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return r;
}

TEST(CertificateRequest, StatusCertificateAndChallengeRules) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> cert(4096, 0x30);
  // A 4,096-byte certificate with os_type and status packs to 4,103 bytes.
  ASSERT_EQ(buildCertificateRequest(5, 0, cert, "", out), Result::ERR_OK);
  EXPECT_EQ(out.size(), 4103u);
  ASSERT_EQ(buildCertificateRequest(3, 0, cert, "", out), Result::ERR_OK);
  auto r = parse(out);
  EXPECT_EQ(r.os_type(), proto::OS_LINUX);
  EXPECT_EQ(r.device_certificate().size(), 4096u);
  EXPECT_FALSE(r.has_challenge());
  // Both at hand: the certificate only.
  ASSERT_EQ(buildCertificateRequest(3, 0, cert, "answer", out), Result::ERR_OK);
  EXPECT_FALSE(parse(out).has_challenge());
  // Status 7 or negative is unknown; os 9 is OS_UNKNOWN.
  for (int status : {7, -1, 100}) {
    ASSERT_EQ(buildCertificateRequest(9, status, {}, "", out), Result::ERR_OK);
    r = parse(out);
    EXPECT_EQ(r.status(), proto::dtls_cmd_v2::unknown) << status;
    EXPECT_EQ(r.os_type(), proto::OS_UNKNOWN);
    EXPECT_FALSE(r.has_device_certificate());
    EXPECT_FALSE(r.has_challenge());
  }
  // Nothing found: os_type and the provider's status only.
  ASSERT_EQ(buildCertificateRequest(3, 1, {}, "", out), Result::ERR_OK);
  EXPECT_EQ(parse(out).status(), proto::dtls_cmd_v2::no_certificate);
}

TEST(CertificateRequest, ChallengeIsSentButNeverLogged) {
  LogCapture logs;
  const std::string answer = "decrypted-challenge-7f3a";
  std::vector<uint8_t> out;
  ASSERT_EQ(buildCertificateRequest(3, 0, {}, answer, out), Result::ERR_OK);
  EXPECT_EQ(parse(out).challenge(), answer);
  EXPECT_EQ(logs.text().find(answer), std::string::npos);
  EXPECT_TRUE(logs.contains("[STEP 3] dev_auth challenge: <24 bytes hidden>"));
}

TEST(CertificateRequest, OversizedInputsAreNotSent) {
  std::vector<uint8_t> out;
  ASSERT_EQ(buildCertificateRequest(3, 0, std::vector<uint8_t>(4097, 1), "", out), Result::ERR_OK);
  auto r = parse(out);
  EXPECT_FALSE(r.has_device_certificate());
  EXPECT_EQ(r.status(), proto::dtls_cmd_v2::unknown);
  ASSERT_EQ(buildCertificateRequest(3, 0, {}, std::string(512, 'c'), out), Result::ERR_OK);
  r = parse(out);
  EXPECT_FALSE(r.has_challenge());
  EXPECT_EQ(r.status(), proto::dtls_cmd_v2::unknown);
  ASSERT_EQ(buildCertificateRequest(3, 0, {}, std::string(511, 'c'), out), Result::ERR_OK);
  EXPECT_EQ(parse(out).challenge().size(), 511u);
}

TEST(CertificateAnswer, DecodedOnlyForCertificateResults) {
  proto::dtls_cmd_v2::CertificateVpnClientResp resp;
  resp.set_certificate_hint("CN=device-42");
  resp.set_challenge_encrypted(std::string("\x01\x02\x03\x00\x04", 5));
  const std::string b64 = base64(resp.SerializeAsString());

  CertificateStep step{"json-hint", {}};
  applyCertificateAnswer(10, b64, step);  // CERT_FAILED: not decoded
  EXPECT_EQ(step.hint, "json-hint");
  EXPECT_TRUE(step.challengeEncrypted.empty());

  applyCertificateAnswer(9, b64, step);
  EXPECT_EQ(step.hint, "CN=device-42");
  EXPECT_EQ(step.challengeEncrypted, (std::vector<uint8_t>{1, 2, 3, 0, 4}));

  // A message without certificate_hint leaves the JSON's hint in effect.
  proto::dtls_cmd_v2::CertificateVpnClientResp noHint;
  noHint.set_result(proto::dtls_cmd_v2::CERT_NEEDED);
  CertificateStep keep{"json-hint", {}};
  applyCertificateAnswer(8, base64(noHint.SerializeAsString()), keep);
  EXPECT_EQ(keep.hint, "json-hint");

  LogCapture logs;
  applyCertificateAnswer(8, "not base64!", keep);
  EXPECT_TRUE(logs.has("error", "base64 failed"));
  applyCertificateAnswer(8, std::string(kMaxCertRespB64Length + 4, 'A'), keep);
  EXPECT_EQ(keep.hint, "json-hint");
}

class FakeProvider final : public CertificateProvider {
 public:
  std::string askedHint;
  std::vector<uint8_t> askedChallenge;
  Certificate cert;
  Challenge answer;
  Certificate certificateFor(const std::string& hint) override {
    askedHint = hint;
    return cert;
  }
  Challenge decryptChallenge(std::span<const uint8_t> e) override {
    askedChallenge.assign(e.begin(), e.end());
    return answer;
  }
};

TEST(CertificateStep, EachResultAsksTheProviderForItsPart) {
  FakeProvider p;
  p.cert = {{0x30, 0x82}, 0};
  p.answer = {"plain", 0};
  const CertificateStep step{"CN=device-42", {9, 8, 7}};

  auto certReq = certificateStepRequest(8, step, 3, p);
  ASSERT_TRUE(certReq);
  EXPECT_EQ(p.askedHint, "CN=device-42");
  EXPECT_EQ(parse(*certReq).device_certificate(), std::string("\x30\x82", 2));
  EXPECT_TRUE(p.askedChallenge.empty());

  auto challengeReq = certificateStepRequest(9, step, 3, p);
  ASSERT_TRUE(challengeReq);
  EXPECT_EQ(p.askedChallenge, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(parse(*challengeReq).challenge(), "plain");

  // Nothing found: the provider's status still reaches the service.
  LogCapture logs;
  p.cert = {{}, 2};
  auto none = certificateStepRequest(8, step, 3, p);
  ASSERT_TRUE(none);
  EXPECT_EQ(parse(*none).status(), proto::dtls_cmd_v2::certificate_expired);
  EXPECT_FALSE(parse(*none).has_device_certificate());
  EXPECT_TRUE(logs.has("error", "Failed to get certificate"));

  EXPECT_FALSE(certificateStepRequest(10, step, 3, p));
}

TEST(Base64, DecodesStandardAlphabetWithPadding) {
  EXPECT_EQ(decodeBase64("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(decodeBase64("TWE="), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_EQ(decodeBase64("TQ=="), (std::vector<uint8_t>{'M'}));
  EXPECT_EQ(decodeBase64("+/+/"), (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  EXPECT_FALSE(decodeBase64("TQ="));
  EXPECT_FALSE(decodeBase64("T=Q="));
  EXPECT_FALSE(decodeBase64("TQ==TWFu"));
  EXPECT_FALSE(decodeBase64("-_-_"));
  EXPECT_TRUE(decodeBase64("")->empty());
}

}  // namespace
}  // namespace zavo::zavolib::commands::test
