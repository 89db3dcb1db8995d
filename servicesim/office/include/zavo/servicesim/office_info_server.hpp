#pragma once
// The service's office-information interface: HTTPS, path "/office_info",
// GET with the report ids in the query or POST with a JSON body. Every
// request is recorded (method, target, body, peer) so that tests can check
// what the client sent byte for byte; the answer comes from a scenario that
// can be changed while the server runs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavo::servicesim {

// The answer to every request. Scenario JSON form:
//   {"status": 200, "content_type": "application/json" (null: no header),
//    "document": {...} or "body": "raw text", "pad_to": 8191}
// pad_to appends spaces after the document up to that many bytes (still JSON).
struct OfficeInfoAnswer {
  unsigned status = 200;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::string body = R"({"is_internal": false, "show_self_service_portal": false})";
  size_t padTo = 0;

  static OfficeInfoAnswer fromJson(const nlohmann::json& scenario);
};

// Built-in scenario documents: "external" (not in the office) and "internal"
// (in the office, account 1234, posture and certificate checks on).
nlohmann::json officeInfoDocument(const std::string& name);

struct OfficeInfoRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string contentType;
  std::string peer;  // client address
  std::chrono::steady_clock::time_point at;
};

struct OfficeInfoServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 443;  // 0: any free port
  std::string certFile;  // PEM chain of the server
  std::string keyFile;
};

class OfficeInfoServer {
 public:
  explicit OfficeInfoServer(OfficeInfoServerOptions opts);
  ~OfficeInfoServer();
  OfficeInfoServer(const OfficeInfoServer&) = delete;
  OfficeInfoServer& operator=(const OfficeInfoServer&) = delete;

  // Opens the listening socket in the calling thread's network namespace and
  // starts the server thread. Throws when the socket cannot be opened.
  void start();
  void stop();
  uint16_t port() const;

  void setAnswer(const OfficeInfoAnswer& answer);
  std::vector<OfficeInfoRequest> requests() const;
  void clearRequests();
  // Waits (bounded) until at least n requests were recorded.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit) const;

  struct Impl;  // implementation detail

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::servicesim
