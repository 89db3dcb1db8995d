#pragma once
// The service's authentication server as the client reaches it inside the
// tunnel (its own address, port 5050 of the block transport): token login
// and re-authentication, the certificate, challenge and posture steps that a
// login may have to pass, logout, and the verdicts on device posture reports.
// One AuthServer serves every session of a simulator; the per-tunnel login
// progress lives in AuthSession, kept by the tunnel session. Tokens, the
// challenge and the device data never reach a log line or the journal (only
// lengths and outcomes).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/http_text.hpp>

namespace proto::dtls_cmd_v2 {
class DevicePostureReportReq;
}

namespace zavo::servicesim {

struct PostureReview;

// A text a client sent, fit for a JSON record: bytes that are not UTF-8
// become U+FFFD.
std::string recordText(const std::string& s);

enum class PostureVerdict { allowed = 0, blocked = 1, changed = 2 };

struct AuthSpec {
  // The authentication server. The default is where a client without an
  // authentication-server setting sends (the PoP's default block-transport
  // address); naming another address checks that the client uses its setting.
  std::string address = "169.254.254.253";
  std::vector<std::string> tokens{"sim-login-token"};  // login tokens the service accepts
  std::vector<std::string> steps;  // "cert", "challenge", "posture": what each login must pass, in order
  std::string ws = "simws";        // the workspace the login path must name (empty: any)
  std::string user = "sim.user@servicesim.test";
  std::string account = "servicesim";
  uint32_t accountId = 1234, userId = 5678;
  std::string certificateHint = "CN=sim-device";
  std::string deviceCertificatePem;  // the enrolled certificate; empty: any well-formed one
  uint64_t postureProducts = 0xFF;
  uint32_t postureConfigVersion = 1;
  nlohmann::json postureConfigs = nlohmann::json::array();
  bool postureCacheEnabled = false;
  std::vector<PostureVerdict> postureVerdicts{PostureVerdict::allowed};  // taken in turn, the last one stays
  std::string postureMessage;            // result_msg of a blocked verdict (empty: none)
  // The posture kit's product catalog (a file): names the products of each
  // report in the journal; a report from another catalog version is logged.
  std::string postureCatalog;
  // {"require": [{"type": "firewall", "attribute": "fw_enabled"}, ...]}: when
  // set, the verdict follows the report instead of postureVerdicts.
  nlohmann::json posturePolicy;
  nlohmann::json loginAnswer = nlohmann::json::object();   // merged over a successful login's answer
  nlohmann::json logoutAnswer = nlohmann::json::object();  // merged over the logout answer

  // The scenario's "auth" object (and its older top-level "logout_answer").
  // Throws std::runtime_error naming the bad key.
  static AuthSpec fromJson(const nlohmann::json& auth);
  // The same keys over an existing spec.
  static AuthSpec fromJson(const nlohmann::json& auth, const AuthSpec& base);
  uint32_t addressValue() const;  // host order
};

// What the server needs to know of the tunnel a request came through.
struct TunnelFacts {
  uint64_t sessionId = 0;
  uint32_t tunnelAddress = 0;  // host order
  std::string serviceRange;    // "a.b.c.d-e.f.g.h"
  std::vector<std::string> dns;
};

// The login progress of one tunnel session.
struct AuthSession {
  std::string state = "unauthenticated";  // "in_progress", "authenticated", "logged_out", "expired"
  std::deque<std::string> pending;        // steps still to pass
  std::string token;                      // the token of the login in progress
  Bytes certificateDer;                   // from the certificate step
  std::string challenge;                  // issued, awaited back decrypted
  int logins = 0, logouts = 0;
  int lastResult = -1;                    // vpn_reg_result of the last answer
  nlohmann::json describe() const;
};

class AuthServer {
 public:
  explicit AuthServer(AuthSpec spec = {});

  const AuthSpec& spec() const { return spec_; }
  uint32_t address() const { return address_; }
  // Paths served at the authentication server's address.
  static bool isAuthPath(const std::string& path) { return path == "/login" || path == "/logout"; }

  // A request to the authentication server; *record gets what the journal
  // may show of it.
  HttpResponse handle(const HttpRequest& r, AuthSession& s, const TunnelFacts& t, nlohmann::json* record);
  // The periodic posture report: the next verdict, as a packed
  // DevicePostureReportResp; 400 for a body that is no report.
  HttpResponse postureReport(const HttpRequest& r, nlohmann::json* record);

  // Control: "set_auth" (keys of the scenario's "auth" object, merged),
  // "set_posture" ({"verdicts": [...], "message": "..."}).
  void update(const nlohmann::json& authKeys);
  void setPosture(const nlohmann::json& request);
  nlohmann::json describe() const;

  static PostureVerdict verdictFromText(const std::string& text);
  static const char* verdictText(PostureVerdict v);

 private:
  HttpResponse login(const HttpRequest& r, AuthSession& s, const TunnelFacts& t, nlohmann::json* record);
  HttpResponse logout(const HttpRequest& r, AuthSession& s, const TunnelFacts& t, nlohmann::json* record);
  // Answers the next pending step, or the success when none is left.
  nlohmann::json advance(AuthSession& s, const TunnelFacts& t, nlohmann::json* record);
  nlohmann::json identity(const TunnelFacts& t) const;
  nlohmann::json failure(int result, const std::string& why, const TunnelFacts& t) const;
  bool tokenKnown(const std::string& token) const;
  PostureVerdict nextVerdict();
  // The verdict on a report: the policy's when one is set, else the next
  // scripted one; the report's products go into *record.
  std::pair<PostureVerdict, std::string> judge(const ::proto::dtls_cmd_v2::DevicePostureReportReq& report,
                                               nlohmann::json* record);

  AuthSpec spec_;
  uint32_t address_ = 0;
  std::map<std::string, uint64_t> issued_;  // tokens handed out at login -> session id
  std::deque<std::string> issuedOrder_;     // oldest first, so that a looping client cannot grow it without end
  size_t verdictIndex_ = 0;
  uint64_t postureReports_ = 0;
  std::shared_ptr<const PostureReview> review_;
};

}  // namespace zavo::servicesim
