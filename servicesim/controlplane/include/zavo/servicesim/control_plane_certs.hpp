#pragma once
// Certificates of the control plane, all made at run time in the simulator's
// certificate folder (test only):
// - the HTTPS server certificate, issued under the simulator's root (by its
//   intermediate) for the control plane's host and address;
// - the client-issuing CA, whose key is kept (0600) so that certificates it
//   issued still verify after a restart;
// - the endpoints' client certificates: X.509 v3, subject CN the agent id,
//   UID the endpoint id, OU the account, extended key usage clientAuth,
//   random serial, validity from the setting.
#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <zavo/servicesim/cert_chain.hpp>

namespace zavo::servicesim {

// Validity of issued certificates, as offsets from the moment of issue.
struct CertValidity {
  std::string name = "year";  // "year", "short", "expired", "not_yet_valid" or "custom"
  int64_t notBeforeSec = -60;
  int64_t notAfterSec = 365LL * 24 * 3600;

  // A name, or {"not_before_sec": n, "not_after_sec": m}; throws std::runtime_error.
  static CertValidity fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

// What the server learnt of the client's certificate in one handshake.
struct PeerCertificate {
  bool present = false;
  bool verified = false;   // chains to the client CA and is within its dates
  std::string verifyError;  // OpenSSL's text when not verified
  std::string serial;       // upper-case hex
  std::string agentId;      // subject CN
  std::string endpointId;   // subject UID
};

struct IssuedCertificate {
  std::string pem;
  std::string serial;  // upper-case hex
  int64_t notBefore = 0, notAfter = 0;  // seconds since the epoch
};

class ClientCa {
 public:
  // Loads the CA from `dir` ("client-ca.pem", "client-ca.key") or makes it.
  explicit ClientCa(const std::filesystem::path& dir);
  ~ClientCa();
  ClientCa(const ClientCa&) = delete;
  ClientCa& operator=(const ClientCa&) = delete;

  std::filesystem::path certFile() const { return dir_ / "client-ca.pem"; }

  // Issues a client certificate for `publicKeyPem` (checked by the caller).
  IssuedCertificate issue(const std::string& publicKeyPem, const std::string& agentId, const std::string& endpointId,
                          int64_t account, const CertValidity& validity) const;

 private:
  std::filesystem::path dir_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// "" when `pem` is an SPKI PEM public key of RSA with 2048 bits or more, or
// of EC on P-256; otherwise why not.
std::string checkPublicKey(const std::string& pem);

// Describes the peer certificate of a finished handshake (`ssl` may carry none).
PeerCertificate inspectPeer(SSL* ssl);

// Issues the server certificate for `host` and `address` under the chain's
// intermediate; returns {chain file (leaf, intermediate, root), key file}.
std::pair<std::filesystem::path, std::filesystem::path> issueServerCertificate(const CertChainFiles& chain,
                                                                               const std::string& host,
                                                                               const std::string& address);

}  // namespace zavo::servicesim
