#pragma once
// The service's log-upload endpoint: HTTPS POST to
// "/upload_vpn_logs/v2/<reference id>/<stored name>" with the file as body.
// X-Verify must be the Base64 SHA-256 of "<prefix>:<path>:<account>:<user>"
// (X-Client-Account, X-Client-User), else 403. Every request is recorded; the
// status of a verified upload comes from a replaceable rule (default 200).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zavo::servicesim {

struct LogUploadRecord {
  std::string method;
  std::string target;      // path as sent
  std::string referenceId;  // path segment after "/upload_vpn_logs/v2/"
  std::string storedName;   // last path segment
  std::string verify, suffix, account, user;
  std::string body;
  bool verified = false;
  unsigned status = 0;  // what was answered
};

struct LogUploadServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string certFile;  // PEM chain of the server
  std::string keyFile;
  std::string verificationPrefix;  // shared with the clients' deployment settings
  uint64_t maxBody = 52428800;     // larger bodies: 413
};

class LogUploadServer {
 public:
  using Rule = std::function<unsigned(const LogUploadRecord&)>;

  explicit LogUploadServer(LogUploadServerOptions opts);
  ~LogUploadServer();
  LogUploadServer(const LogUploadServer&) = delete;
  LogUploadServer& operator=(const LogUploadServer&) = delete;

  // Opens the socket in the calling thread's network namespace and starts
  // the server thread. Throws when the socket cannot be opened.
  void start();
  void stop();
  uint16_t port() const;

  // Status for verified uploads; empty: 200.
  void setRule(Rule rule);
  std::vector<LogUploadRecord> records() const;
  // Waits (bounded) until at least n requests were recorded.
  bool waitForRecords(size_t n, std::chrono::milliseconds limit) const;

  // X-Verify value the endpoint expects.
  static std::string expectedVerify(const std::string& prefix, const std::string& path, const std::string& account,
                                    const std::string& user);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::servicesim
