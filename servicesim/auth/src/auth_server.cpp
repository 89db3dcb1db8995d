#include <zavo/servicesim/auth_server.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>

#include "dtls_cmd_v2.pb.h"
#include "posture_review.hpp"

namespace zavo::servicesim {
using nlohmann::json;
namespace pbc = proto::dtls_cmd_v2;

namespace {

// vpn_user_reg_result values the server answers with.
constexpr size_t kMaxIssuedTokens = 1024;
constexpr int kSuccess = 0, kCertNeeded = 8, kChallengeNeeded = 9, kCertFailed = 10, kPostureNeeded = 11,
              kFailure = 13, kPostureFailed = 14, kUnknownWorkspace = 15, kAuthFailure = 22;

template <class T>
void get(const json& j, const char* key, T* out) {
  if (!j.contains(key)) return;
  try {
    *out = j.at(key).get<T>();
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("auth key '") + key + "': " + e.what());
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate as PEM text or DER bytes.
X509Ptr parseCertificate(const std::string& bytes) {
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!x) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (x && p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
      X509_free(x);
      x = nullptr;
    }
  }
  return X509Ptr(x);
}

Bytes derOf(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

std::string randomHex(size_t bytes) {
  Bytes b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  return toHex(b);
}

// RSA-OAEP (SHA-1) to the certificate's public key: what the device decrypts
// with its private key.
std::optional<Bytes> encryptTo(X509* cert, const std::string& text) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_encrypt(c.get(), nullptr, &len, in, text.size()) != 1)
    return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_encrypt(c.get(), out.data(), &len, in, text.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

std::string b64(const std::string& s) {
  return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

bool decodeB64(const std::string& text, std::string* out) {
  Bytes b;
  if (!base64Decode(text, &b)) return false;
  out->assign(b.begin(), b.end());
  return true;
}

HttpResponse jsonAnswer(const json& j) { return HttpResponse{200, "application/json", j.dump()}; }

}  // namespace

std::string recordText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {  // no overlong forms, surrogates or values past U+10FFFF
      uint32_t cp = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------- spec

AuthSpec AuthSpec::fromJson(const json& j) { return fromJson(j, AuthSpec{}); }

AuthSpec AuthSpec::fromJson(const json& j, const AuthSpec& base) {
  if (!j.is_object()) throw std::runtime_error("auth: must be an object");
  AuthSpec s = base;
  get(j, "address", &s.address);
  get(j, "tokens", &s.tokens);
  get(j, "steps", &s.steps);
  get(j, "ws", &s.ws);
  get(j, "user", &s.user);
  get(j, "account", &s.account);
  get(j, "account_id", &s.accountId);
  get(j, "user_id", &s.userId);
  get(j, "certificate_hint", &s.certificateHint);
  get(j, "device_certificate_pem", &s.deviceCertificatePem);
  get(j, "posture_products", &s.postureProducts);
  get(j, "posture_config_version", &s.postureConfigVersion);
  if (j.contains("posture_configs")) s.postureConfigs = j["posture_configs"];
  get(j, "device_posture_cache_enabled", &s.postureCacheEnabled);
  if (j.contains("posture_verdicts")) {
    std::vector<std::string> v;
    get(j, "posture_verdicts", &v);
    if (v.empty()) throw std::runtime_error("auth: 'posture_verdicts' must not be empty");
    s.postureVerdicts.clear();
    for (const auto& t : v) s.postureVerdicts.push_back(AuthServer::verdictFromText(t));
  }
  get(j, "posture_message", &s.postureMessage);
  get(j, "posture_catalog", &s.postureCatalog);
  if (j.contains("posture_policy")) s.posturePolicy = j["posture_policy"];
  get(j, "login_answer", &s.loginAnswer);
  get(j, "logout_answer", &s.logoutAnswer);
  if (!s.loginAnswer.is_object() || !s.logoutAnswer.is_object())
    throw std::runtime_error("auth: 'login_answer' and 'logout_answer' must be objects");
  uint32_t a;
  if (!parseIpv4(s.address, &a)) throw std::runtime_error("auth: address '" + s.address + "' is not an IPv4 address");
  for (const auto& step : s.steps)
    if (step != "cert" && step != "challenge" && step != "posture")
      throw std::runtime_error("auth: step '" + step + "' is not cert, challenge or posture");
  if (!s.deviceCertificatePem.empty() && !parseCertificate(s.deviceCertificatePem))
    throw std::runtime_error("auth: 'device_certificate_pem' is not a certificate");
  return s;
}

uint32_t AuthSpec::addressValue() const {
  uint32_t a = 0;
  parseIpv4(address, &a);
  return a;
}

json AuthSession::describe() const {
  return json{{"state", state}, {"pending", pending}, {"logins", logins}, {"logouts", logouts}, {"last_result", lastResult}};
}

// ---------------------------------------------------------------- server

AuthServer::AuthServer(AuthSpec spec)
    : spec_(std::move(spec)), address_(spec_.addressValue()), review_(PostureReview::fromSpec(spec_)) {}

std::pair<PostureVerdict, std::string> AuthServer::judge(const pbc::DevicePostureReportReq& report, json* record) {
  if (auto v = review_->review(report, record)) return *v;
  return {nextVerdict(), spec_.postureMessage};
}

PostureVerdict AuthServer::verdictFromText(const std::string& t) {
  if (t == "allowed") return PostureVerdict::allowed;
  if (t == "blocked") return PostureVerdict::blocked;
  if (t == "changed") return PostureVerdict::changed;
  throw std::runtime_error("posture verdict '" + t + "' is not allowed, blocked or changed");
}

const char* AuthServer::verdictText(PostureVerdict v) {
  switch (v) {
    case PostureVerdict::allowed: return "allowed";
    case PostureVerdict::blocked: return "blocked";
    case PostureVerdict::changed: return "changed";
  }
  return "?";
}

PostureVerdict AuthServer::nextVerdict() {
  const auto& v = spec_.postureVerdicts;
  PostureVerdict out = v[std::min(verdictIndex_, v.size() - 1)];
  if (verdictIndex_ + 1 < v.size()) ++verdictIndex_;
  if (out == PostureVerdict::changed) ++spec_.postureConfigVersion;  // the service's posture policy moved on
  return out;
}

bool AuthServer::tokenKnown(const std::string& token) const {
  if (token.empty()) return false;
  for (const auto& t : spec_.tokens)
    if (t == token) return true;
  return issued_.count(token) != 0;
}

json AuthServer::identity(const TunnelFacts& t) const {
  json j{{"version", "1"},
         {"user", spec_.user},
         {"account", spec_.account},
         {"ws", spec_.ws},
         {"account_id", spec_.accountId},
         {"site_id", spec_.userId},
         {"tunnel_id", "sim-tunnel-" + std::to_string(t.sessionId)},
         {"registered", true},
         {"authenticated", false},
         {"office_mode", false},
         {"service_range", t.serviceRange},
         {"dns_servers", t.dns}};
  if (t.tunnelAddress) j["ip"] = formatIpv4(t.tunnelAddress);
  return j;
}

json AuthServer::failure(int result, const std::string& why, const TunnelFacts& t) const {
  json j = identity(t);
  j["vpn_reg_result"] = result;
  j["vpn_reg_result_text"] = why;
  j["error"] = true;
  j["error_description"] = why;
  return j;
}

HttpResponse AuthServer::handle(const HttpRequest& r, AuthSession& s, const TunnelFacts& t, json* record) {
  if (r.path == "/login") return login(r, s, t, record);
  return logout(r, s, t, record);
}

json AuthServer::advance(AuthSession& s, const TunnelFacts& t, json* record) {
  json j = identity(t);
  if (s.pending.empty()) {
    std::string token = "sim-" + randomHex(16);
    issued_[token] = t.sessionId;
    issuedOrder_.push_back(token);
    while (issuedOrder_.size() > kMaxIssuedTokens) {
      issued_.erase(issuedOrder_.front());
      issuedOrder_.pop_front();
    }
    s.state = "authenticated";
    s.token.clear();
    j["vpn_reg_result"] = kSuccess;
    j["authenticated"] = true;
    j["login_status"] = 0;
    j["token"] = token;
    j.merge_patch(spec_.loginAnswer);
    (*record)["asked"] = "none";
    return j;
  }
  const std::string& step = s.pending.front();
  (*record)["asked"] = step;
  if (step == "cert") {
    pbc::CertificateVpnClientResp resp;
    resp.set_result(pbc::CERT_NEEDED);
    resp.set_certificate_hint(spec_.certificateHint);
    j["vpn_reg_result"] = kCertNeeded;
    j["cert_required"] = true;
    j["cert_hint"] = spec_.certificateHint;
    j["cert_resp_b64"] = b64(resp.SerializeAsString());
  } else if (step == "challenge") {
    X509Ptr cert = !spec_.deviceCertificatePem.empty()
                       ? parseCertificate(spec_.deviceCertificatePem)
                       : parseCertificate(std::string(s.certificateDer.begin(), s.certificateDer.end()));
    s.challenge = randomHex(24);
    std::optional<Bytes> sealed = cert ? encryptTo(cert.get(), s.challenge) : std::nullopt;
    if (!sealed) {
      s.pending.clear();
      s.challenge.clear();
      s.state = "unauthenticated";
      return failure(kCertFailed, "no RSA device certificate to encrypt the challenge to", t);
    }
    pbc::CertificateVpnClientResp resp;
    resp.set_result(pbc::CERT_CHALLENGE_NEEDED);
    resp.set_challenge_encrypted(std::string(sealed->begin(), sealed->end()));
    j["vpn_reg_result"] = kChallengeNeeded;
    j["cert_required"] = true;
    j["cert_resp_b64"] = b64(resp.SerializeAsString());
  } else {
    j["vpn_reg_result"] = kPostureNeeded;
    j["device_posture_required"] = true;
    j["device_posture"] = spec_.postureProducts;
    j["posture_config_version"] = spec_.postureConfigVersion;
    j["posture_configs"] = spec_.postureConfigs;
    j["device_posture_cache_enabled"] = spec_.postureCacheEnabled;
  }
  return j;
}

HttpResponse AuthServer::login(const HttpRequest& r, AuthSession& s, const TunnelFacts& t, json* record) {
  auto q = parseForm(r.query);
  json& rec = *record;
  rec["ws"] = recordText(q["ws"]);
  rec["redirect_uri"] = recordText(q["redirect_uri"]);
  rec["interactive"] = recordText(q["interactive"]);
  if (r.method != "POST") return HttpResponse{405, "text/plain", "login takes POST\n"};
  const bool withData = q["token_n_device_posture"] == "true";
  const bool byPost = q["state_by_post"] == "true";
  if (withData == byPost)
    return HttpResponse{400, "text/plain", "login needs exactly one of state_by_post and token_n_device_posture\n"};
  rec["mode"] = withData ? "token_n_device_posture" : "state_by_post";
  auto fail = [&](int result, const std::string& why) {
    s.pending.clear();
    s.token.clear();
    s.challenge.clear();
    if (s.state == "in_progress") s.state = "unauthenticated";
    s.lastResult = result;
    rec["result"] = result;
    rec["why"] = why;
    spdlog::info("auth: session {} login refused ({}): {}", t.sessionId, result, why);
    return jsonAnswer(failure(result, why, t));
  };
  auto answer = [&](json j) {
    s.lastResult = j.value("vpn_reg_result", -1);
    rec["result"] = s.lastResult;
    spdlog::info("auth: session {} login answer {} ({})", t.sessionId, s.lastResult, rec.value("asked", ""));
    return jsonAnswer(j);
  };
  if (!spec_.ws.empty() && q["ws"] != spec_.ws) return fail(kUnknownWorkspace, "unknown workspace");

  std::map<std::string, std::string> form;
  std::string token;
  if (withData) {
    rec["content_type"] = recordText(r.headers.count("content-type") ? r.headers.at("content-type") : "");
    form = parseForm(r.body);
    token = form["state"];
  } else {
    token = r.body;
  }
  rec["token_length"] = token.size();
  const bool known = tokenKnown(token);
  rec["token_known"] = known;
  if (!known) return fail(kAuthFailure, "token not accepted");

  // A login by token starts over; data for a login this session did not
  // start (the re-authentication of an authenticated tunnel) starts one too.
  if (byPost || s.pending.empty() || s.token != token) {
    s.pending.assign(spec_.steps.begin(), spec_.steps.end());
    s.token = token;
    s.challenge.clear();
    s.certificateDer.clear();
    s.state = "in_progress";
    ++s.logins;
    if (byPost || s.pending.empty()) return answer(advance(s, t, record));
  }

  const std::string step = s.pending.front();
  rec["step"] = step;
  const bool hasCert = form.count("device_cert") != 0, hasPosture = form.count("device_posture") != 0;
  if (step == "cert" || step == "challenge") {
    if (!hasCert) return fail(kFailure, "expected device_cert for the " + step + " step");
    std::string packed;
    pbc::CertificateVpnClientReq req;
    if (!decodeB64(form["device_cert"], &packed) || !req.ParseFromString(packed))
      return fail(kCertFailed, "device_cert is not a certificate message");
    rec["os_type"] = req.os_type();
    rec["status"] = req.status();
    if (req.status() != 0) return fail(kCertFailed, "the device reported certificate status " + std::to_string(req.status()));
    if (step == "cert") {
      X509Ptr cert = parseCertificate(req.device_certificate());
      rec["certificate_bytes"] = req.device_certificate().size();
      if (!cert) return fail(kCertFailed, "no device certificate");
      Bytes der = derOf(cert.get());
      if (!spec_.deviceCertificatePem.empty()) {
        X509Ptr enrolled = parseCertificate(spec_.deviceCertificatePem);
        if (derOf(enrolled.get()) != der) return fail(kCertFailed, "not the enrolled device certificate");
      }
      s.certificateDer = std::move(der);
    } else {
      rec["challenge_length"] = req.challenge().size();
      if (s.challenge.empty() || req.challenge() != s.challenge) return fail(kCertFailed, "wrong challenge answer");
      s.challenge.clear();
    }
    s.pending.pop_front();
    return answer(advance(s, t, record));
  }
  // posture
  if (!hasPosture) return fail(kFailure, "expected device_posture for the posture step");
  std::string packed;
  pbc::DevicePostureReportReq report;
  if (!decodeB64(form["device_posture"], &packed) || !report.ParseFromString(packed))
    return fail(kPostureFailed, "device_posture is not a posture report");
  rec["posture_config_version"] = report.posture_config_version();
  rec["os_type"] = report.os_type();
  const auto [v, message] = judge(report, &rec);
  rec["verdict"] = verdictText(v);
  if (v == PostureVerdict::blocked)
    return fail(kPostureFailed, message.empty() ? "device posture not compliant" : message);
  if (v == PostureVerdict::allowed) s.pending.pop_front();
  return answer(advance(s, t, record));  // changed: asked again, with the new configuration version
}

HttpResponse AuthServer::logout(const HttpRequest& r, AuthSession& s, const TunnelFacts& t, json* record) {
  auto q = parseForm(r.query);
  (*record)["redirect_uri"] = recordText(q["redirect_uri"]);
  if (r.method != "GET") return HttpResponse{405, "text/plain", "logout takes GET\n"};
  // The tokens this tunnel was given end with its session.
  for (auto it = issued_.begin(); it != issued_.end();) it = it->second == t.sessionId ? issued_.erase(it) : std::next(it);
  std::erase_if(issuedOrder_, [this](const std::string& tok) { return issued_.count(tok) == 0; });
  s.pending.clear();
  s.token.clear();
  s.challenge.clear();
  s.state = "logged_out";
  ++s.logouts;
  s.lastResult = kSuccess;
  json j{{"version", "1"},         {"vpn_reg_result", kSuccess}, {"registered", true},
         {"authenticated", false}, {"service_range", t.serviceRange}, {"dns_servers", t.dns}};
  if (t.tunnelAddress) j["ip"] = formatIpv4(t.tunnelAddress);
  j.merge_patch(spec_.logoutAnswer);
  spdlog::info("auth: session {} logged out", t.sessionId);
  return jsonAnswer(j);
}

HttpResponse AuthServer::postureReport(const HttpRequest& r, json* record) {
  pbc::DevicePostureReportReq report;
  if (!report.ParseFromString(r.body)) {
    (*record)["undecodable"] = true;
    return HttpResponse{400, "text/plain", "not a posture report\n"};
  }
  ++postureReports_;
  const auto [v, message] = judge(report, record);
  (*record)["verdict"] = verdictText(v);
  pbc::DevicePostureReportResp resp;
  resp.set_result(static_cast<pbc::device_posture_result>(v));
  if (v == PostureVerdict::blocked && !message.empty()) resp.set_result_msg(message);
  return HttpResponse{200, "application/binary", resp.SerializeAsString()};
}

void AuthServer::update(const json& keys) {
  AuthSpec next = AuthSpec::fromJson(keys, spec_);
  auto review = PostureReview::fromSpec(next);  // a bad catalog or policy changes nothing
  if (keys.contains("posture_verdicts")) verdictIndex_ = 0;
  spec_ = std::move(next);
  review_ = std::move(review);
  address_ = spec_.addressValue();
}

void AuthServer::setPosture(const json& req) {
  json keys = json::object();
  if (req.contains("verdicts")) keys["posture_verdicts"] = req["verdicts"];
  if (req.contains("verdict")) keys["posture_verdicts"] = json::array({req["verdict"]});
  if (req.contains("message")) keys["posture_message"] = req["message"];
  if (keys.empty()) throw std::runtime_error("set_posture needs 'verdict', 'verdicts' or 'message'");
  update(keys);
}

json AuthServer::describe() const {
  json verdicts = json::array();
  for (size_t i = verdictIndex_; i < spec_.postureVerdicts.size(); ++i) verdicts.push_back(verdictText(spec_.postureVerdicts[i]));
  return json{{"address", spec_.address},
              {"steps", spec_.steps},
              {"ws", spec_.ws},
              {"tokens", spec_.tokens.size()},
              {"issued_tokens", issued_.size()},
              {"posture_verdicts", verdicts},
              {"posture_config_version", spec_.postureConfigVersion},
              {"posture_reports", postureReports_}};
}

}  // namespace zavo::servicesim
