#pragma once
// Device-certificate authentication during the login of an unauthenticated
// tunnel: the service's CertificateVpnClientResp (base64 inside the JSON
// registration answer) and the client's CertificateVpnClientReq.

#include <tunnel_commands/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::zavolib::commands {

inline constexpr std::size_t kMaxDeviceCertificateSize = 4096;
inline constexpr std::size_t kMaxChallengeLength = 511;
inline constexpr std::size_t kCertificateRequestBufferSize = 8192;
// Longest "cert_resp_b64" text decoded (its message fits the 8,192-byte buffer).
inline constexpr std::size_t kMaxCertRespB64Length = 4 * ((kCertificateRequestBufferSize + 2) / 3);

// What the certificate and challenge steps need from the service's answer.
struct CertificateStep {
  std::string hint;                          // selects the device identity
  std::vector<uint8_t> challengeEncrypted;   // for the challenge step
};

// Reads "cert_resp_b64" of a JSON registration answer with result
// `vpnRegResult`: decoded only for CERT_NEEDED (8) and CERT_CHALLENGE_NEEDED
// (9). Its certificate_hint replaces the JSON's "cert_hint" (already in
// step.hint); its challenge_encrypted is kept for the challenge step.
void applyCertificateAnswer(int vpnRegResult, std::string_view certRespB64, CertificateStep& step);

// Standard base64 (RFC 4648, padding required where due); nullopt when the
// text is not base64.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

// Builds the client's request: os_type (9 or more sent as OS_UNKNOWN),
// status (above 5 or negative sent as unknown), then the certificate when one
// of positive length is at hand, else the challenge when not empty. A
// certificate over 4,096 bytes or a challenge over 511 characters is not sent
// and the status becomes unknown. ERR_BUFFER_SPACE when the packed request
// exceeds 8,192 bytes.
Result buildCertificateRequest(uint32_t osType, int status, std::span<const uint8_t> certificate,
                               std::string_view challenge, std::vector<uint8_t>& out);

// The client side's certificate provider and challenge decryption.
class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  struct Certificate {
    std::vector<uint8_t> bytes;  // empty when none matched
    int status = 0;              // certificate_err_codes
  };
  virtual Certificate certificateFor(const std::string& hint) = 0;
  struct Challenge {
    std::string text;  // the decrypted challenge; a secret
    int status = 0;
  };
  virtual Challenge decryptChallenge(std::span<const uint8_t> encrypted) = 0;
};

// Runs the step the registration result asks for (CERT_NEEDED: the
// certificate matching the hint; CERT_CHALLENGE_NEEDED: the decrypted
// challenge) and builds the request for the login flow. nullopt for any other
// result or when the request cannot be packed.
std::optional<std::vector<uint8_t>> certificateStepRequest(int vpnRegResult, const CertificateStep& step,
                                                           uint32_t osType, CertificateProvider& provider);

}  // namespace zavo::zavolib::commands
