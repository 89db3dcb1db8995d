#include <tunnel_commands/certificate.hpp>
#include <tunnel_commands/wire.hpp>

#include "log.hpp"

namespace zavo::zavolib::commands {

namespace {
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

void applyCertificateAnswer(int vpnRegResult, std::string_view b64, CertificateStep& step) {
  if (vpnRegResult != PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_NEEDED &&
      vpnRegResult != PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_CHALLENGE_NEEDED)
    return;
  if (b64.size() > kMaxCertRespB64Length) {
    REG_LOG(spdlog::level::err, "cert_resp_b64 too long ({} > {}), ignored", b64.size(), kMaxCertRespB64Length);
    return;
  }
  auto bytes = decodeBase64(b64);
  if (!bytes || bytes->empty()) {
    REG_LOG(spdlog::level::err, "base64 failed");
    return;
  }
  auto resp = unpackAs<Proto__DtlsCmdV2__CertificateVpnClientResp>(
      proto__dtls_cmd_v2__certificate_vpn_client_resp__descriptor, *bytes);
  if (!resp) return;
  if (resp->certificate_hint) step.hint = resp->certificate_hint;
  if (resp->has_challenge_encrypted)
    step.challengeEncrypted.assign(resp->challenge_encrypted.data,
                                   resp->challenge_encrypted.data + resp->challenge_encrypted.len);
}

Result buildCertificateRequest(uint32_t osType, int status, std::span<const uint8_t> certificate,
                               std::string_view challenge, std::vector<uint8_t>& out) {
  Proto__DtlsCmdV2__CertificateVpnClientReq req;
  proto__dtls_cmd_v2__certificate_vpn_client_req__init(&req);
  req.has_os_type = 1;
  req.os_type = static_cast<Proto__ClientOsType>(osType <= 8 ? osType : 0);
  int st = (status < 0 || status > 5) ? PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__unknown : status;
  std::string challengeText;
  if (!certificate.empty()) {
    if (certificate.size() > kMaxDeviceCertificateSize) {
      REG_LOG(spdlog::level::err, "device certificate too large ({} > {}), not sent", certificate.size(),
              kMaxDeviceCertificateSize);
      st = PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__unknown;
    } else {
      REG_LOG(spdlog::level::debug, "[STEP 2] dev_auth device_certificate: {}", certificate.size());
      req.has_device_certificate = 1;
      req.device_certificate.data = const_cast<uint8_t*>(certificate.data());
      req.device_certificate.len = certificate.size();
    }
  } else if (!challenge.empty()) {
    if (challenge.size() > kMaxChallengeLength) {
      REG_LOG(spdlog::level::err, "challenge answer too long ({} > {}), not sent", challenge.size(),
              kMaxChallengeLength);
      st = PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__unknown;
    } else {
      // The decrypted challenge is a secret: only its length is logged.
      REG_LOG(spdlog::level::debug, "[STEP 3] dev_auth challenge: {}", detail::masked(challenge.size()));
      challengeText.assign(challenge);
      req.challenge = challengeText.data();
    }
  }
  req.has_status = 1;
  req.status = static_cast<Proto__DtlsCmdV2__CertificateErrCodes>(st);
  const std::size_t size = proto__dtls_cmd_v2__certificate_vpn_client_req__get_packed_size(&req);
  if (size > kCertificateRequestBufferSize) {
    REG_LOG(spdlog::level::err, "Not enough space to pack protobuf (certificate): {}:{})", size,
            kCertificateRequestBufferSize);
    return Result::ERR_BUFFER_SPACE;
  }
  std::vector<uint8_t> packed(size);
  if (proto__dtls_cmd_v2__certificate_vpn_client_req__pack(&req, packed.data()) != size) {
    REG_LOG(spdlog::level::err, "error packing certificate request protobuf");
    return Result::ERR_UNKNOWN;
  }
  out = std::move(packed);
  return Result::ERR_OK;
}

std::optional<std::vector<uint8_t>> certificateStepRequest(int vpnRegResult, const CertificateStep& step,
                                                           uint32_t osType, CertificateProvider& provider) {
  std::vector<uint8_t> certificate;
  std::string challenge;
  int status = 0;
  if (vpnRegResult == PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_NEEDED) {
    REG_LOG(spdlog::level::debug, "HINT: {}", step.hint);
    auto c = provider.certificateFor(step.hint);
    status = c.status;
    if (c.bytes.empty())
      REG_LOG(spdlog::level::err, "Failed to get certificate");
    else
      certificate = std::move(c.bytes);
  } else if (vpnRegResult == PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_CHALLENGE_NEEDED) {
    auto c = provider.decryptChallenge(step.challengeEncrypted);
    status = c.status;
    challenge = std::move(c.text);
  } else {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  if (buildCertificateRequest(osType, status, certificate, challenge, out) != Result::ERR_OK) return std::nullopt;
  return out;
}

}  // namespace zavo::zavolib::commands
