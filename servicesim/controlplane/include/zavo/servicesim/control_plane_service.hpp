#pragma once
// The control plane's routes without the network: one request in (method,
// target, headers, body, what the handshake learnt of the client
// certificate), one answer out. The HTTPS side (control_plane.hpp) reads the
// request, calls handle() and carries out the answer, including the faults
// that delay it or close without one. The state (endpoints, certificates,
// status documents, events, actions, uploads, requests) sits behind one lock:
// the listener thread answers requests while the simulator thread serves
// control requests.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zavo/servicesim/control_plane_certs.hpp>

namespace zavo::servicesim {

struct ControlPlaneSpec {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string netns;  // named network namespace to listen in (empty: ours)
  std::string host;   // in URLs and the server certificate; empty: the address
  std::map<std::string, int64_t> tokens;  // registration token -> account id; never logged
  CertValidity certValidity;
  // Shared with the core daemon's test deployment settings; never logged or shown.
  std::string actionHashKey = "zavo-hmac1";       // 10 characters
  std::string logUploadSecret = "zavo-upload1";   // 12 characters
  nlohmann::json urls = nlohmann::json::object();    // merged over the nine built addresses
  nlohmann::json faults = nlohmann::json::object();  // route -> fault or [faults]

  // The scenario's "control_plane" object; throws std::runtime_error naming the key.
  static ControlPlaneSpec fromJson(const nlohmann::json& j);
};

struct CpRequest {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string target;  // origin form, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyTooLarge = false;  // the body was over bodyLimit() and was not read
  PeerCertificate peer;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct CpResponse {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Location, ...
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool close = false;                  // close the connection without an answer
};

constexpr uint64_t kCpJsonBodyLimit = 1u << 20;
constexpr uint64_t kCpLogBodyLimit = 52428800;

class ControlPlaneService {
 public:
  // `stateDir` keeps the endpoint registry beside the client CA, so that
  // certificates issued before a restart still name known endpoints; empty:
  // nothing is kept.
  ControlPlaneService(ControlPlaneSpec spec, std::shared_ptr<const ClientCa> ca, std::string baseUrl,
                      std::filesystem::path stateDir = {});

  CpResponse handle(const CpRequest& req);
  // Largest body read for this request line: log uploads 50 MiB, JSON 1 MiB.
  static uint64_t bodyLimit(const std::string& method, const std::string& target);

  // A control request of the control plane (cmd "control_plane", "cp_*"), or nullopt.
  std::optional<nlohmann::json> control(const nlohmann::json& req);
  nlohmann::json describe() const;

  const std::string& baseUrl() const { return base_; }
  // Base64 HMAC-SHA-256 of "<account>:<endpoint>:<action id>" under `key`.
  static std::string actionHash(const std::string& key, int64_t account, const std::string& endpoint,
                                const std::string& actionId);
  // Base64 SHA-256 of "<secret>:<path>", the X-Verify of a log upload.
  static std::string uploadVerify(const std::string& secret, const std::string& path);

  struct State;

 private:
  ControlPlaneSpec spec_;
  std::shared_ptr<const ClientCa> ca_;
  std::string base_;
  std::filesystem::path stateDir_;
  mutable std::mutex mutex_;
  std::unique_ptr<State, void (*)(State*)> st_;
};

}  // namespace zavo::servicesim
