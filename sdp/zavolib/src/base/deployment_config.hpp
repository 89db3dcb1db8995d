// Deployment settings of the library that would otherwise be built in: the
// pinned root-key hashes of the PoPs, the ClientHello extension value, the
// key-exchange group list, and the secrets shared with the service (anonymous
// password, log-verification prefix, telemetry secret).
//
// They live in a root-only JSON file, <configDir>/zavolib.json, with the given
// values as defaults. The file is honoured only when it is owned by root and
// not writable by group or others; a file readable by others is used but
// logged. No secret value is ever logged (only lengths).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zavo::zavolib {

struct DeploymentConfig {
  // Base64 SHA-256 of the PoP root's SubjectPublicKeyInfo (44 characters each).
  // Empty by default: a deployment must pin its roots, so no PoP is trusted unset.
  std::vector<std::string> popRootPins;
  // 8-byte value of the ClientHello extension 65287 (hex in the file).
  std::array<unsigned char, 8> clientHelloExt{{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'}};
  // Key-exchange groups for TLS, preferred first; unsupported ones are skipped.
  std::string tlsGroups = "X25519MLKEM768:x25519:secp256r1:x448:secp384r1:secp521r1:ffdhe2048:ffdhe3072";
  std::string anonymousPassword = "guest";         // five letters
  std::string logVerificationPrefix = "zavo-logs-v1";  // 12 characters
  std::string telemetrySecret = "zavo-telemetry1";     // 15 characters
  // Host name of the service's tunnel API (office information).
  std::string tunnelApiHost = "tunnel-api.zavonetworks.com";
  // Base URL of the service's default log-upload host (periodic log upload).
  std::string logUploadUrl = "https://vpn-logs.zavonetworks.com";
  // CA bundle (PEM) that HTTPS requests to the service verify against; empty:
  // the system's trust store.
  std::string httpsCaFile;
  // Public DNS servers ("a,b", optional ":port" each) that the library's own
  // HTTPS transfers resolve through when asked to bypass the system resolver.
  std::string publicDnsServers = "1.1.1.1,8.8.8.8";
  // Geolocation service host of each endpoint class ("production", "dev",
  // "staging", "stability"); the path is /pub/getMyLocation.
  std::map<std::string, std::string> geoinfoHosts{{"production", "geo.zavonetworks.com"},
                                                  {"dev", "geo.dev.zavonetworks.com"},
                                                  {"staging", "geo.staging.zavonetworks.com"},
                                                  {"stability", "geo.stability.zavonetworks.com"}};
  // The external IP-geolocation service used as a fallback (same JSON keys).
  std::string geoinfoExternalUrl = "https://ipinfo.io/json";
  // Segment server (scheme and host) of each endpoint class ("production",
  // "dev", "staging", "test", "stability"); files are <server>/<formation>/<uuid>.json.
  std::map<std::string, std::string> segmentServers{{"production", "https://segments.zavonetworks.com"},
                                                    {"dev", "https://segments.dev.zavonetworks.com"},
                                                    {"staging", "https://segments.staging.zavonetworks.com"},
                                                    {"test", "https://segments.test.zavonetworks.com"},
                                                    {"stability", "https://segments.stability.zavonetworks.com"}};
  // Network-segmentation host of each endpoint class ("production", "dev",
  // "staging", "stability"): country limitations are fetched from there.
  std::map<std::string, std::string> segmentationHosts{{"production", "segmentation.zavonetworks.com"},
                                                       {"dev", "segmentation.dev.zavonetworks.com"},
                                                       {"staging", "segmentation.staging.zavonetworks.com"},
                                                       {"stability", "segmentation.stability.zavonetworks.com"}};

  // Reads the file over the defaults (see above for when it is honoured).
  static DeploymentConfig load(const std::filesystem::path& file);
  static std::filesystem::path defaultPath();
};

// The process-wide configuration, loaded from defaultPath() on first use.
const DeploymentConfig& deploymentConfig();
// Reloads it (after the file changed, or in tests with their own root).
void reloadDeploymentConfig();

}  // namespace zavo::zavolib
