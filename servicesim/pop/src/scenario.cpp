#include <zavo/servicesim/scenario.hpp>

#include <fstream>
#include <stdexcept>

#include <zavo/servicesim/proto_json.hpp>

namespace zavo::servicesim {
using nlohmann::json;

namespace {

template <class T>
void get(const json& j, const char* key, T* out) {
  if (!j.contains(key)) return;
  try {
    *out = j.at(key).get<T>();
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("scenario key '") + key + "': " + e.what());
  }
}

void checkIp(const std::string& what, const std::string& ip) {
  uint32_t v;
  if (!parseIpv4(ip, &v)) throw std::runtime_error("scenario: " + what + " '" + ip + "' is not an IPv4 address");
}

}  // namespace

bool parseCidr(const std::string& text, uint32_t* net, int* prefix) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint32_t a;
  if (!parseIpv4(text.substr(0, slash), &a)) return false;
  char* end = nullptr;
  long p = std::strtol(text.c_str() + slash + 1, &end, 10);
  if (*end != 0 || p < 8 || p > 30) return false;
  *prefix = static_cast<int>(p);
  *net = a & (p == 0 ? 0 : ~((1u << (32 - p)) - 1));
  return true;
}

Scenario Scenario::fromJson(const json& j) {
  if (!j.is_object()) throw std::runtime_error("scenario: top level must be an object");
  Scenario s;
  if (j.contains("pops")) {
    if (!j["pops"].is_array() || j["pops"].empty()) throw std::runtime_error("scenario: 'pops' must be a non-empty array");
    s.pops.clear();
    int n = 0;
    for (const auto& p : j["pops"]) {
      PopSpec ps;
      ps.name = "sim-pop-" + std::to_string(++n);
      ps.id = static_cast<uint32_t>(100 + n);
      get(p, "name", &ps.name);
      get(p, "id", &ps.id);
      get(p, "group", &ps.group);
      get(p, "address", &ps.address);
      get(p, "netns", &ps.netns);
      get(p, "udp_ports", &ps.udpPorts);
      get(p, "tcp_ports", &ps.tcpPorts);
      get(p, "pool_v4", &ps.poolV4);
      get(p, "dns", &ps.dns);
      get(p, "dns_domains", &ps.dnsDomains);
      get(p, "service_range", &ps.serviceRange);
      get(p, "workers", &ps.workers);
      get(p, "tun", &ps.tunName);
      uint32_t net;
      int prefix;
      if (!parseCidr(ps.poolV4, &net, &prefix)) throw std::runtime_error("scenario: pool_v4 '" + ps.poolV4 + "' is not a.b.c.d/8..30");
      if (ps.dns.size() != 2) throw std::runtime_error("scenario: 'dns' needs two addresses");
      for (const auto& d : ps.dns) checkIp("dns", d);
      auto dash = ps.serviceRange.find('-');
      if (dash == std::string::npos) throw std::runtime_error("scenario: service_range must be 'from-to'");
      checkIp("service_range", ps.serviceRange.substr(0, dash));
      checkIp("service_range", ps.serviceRange.substr(dash + 1));
      if (ps.workers < 1 || ps.workers > 65535) throw std::runtime_error("scenario: workers must be 1..65535");
      if (ps.tunName.size() > 15) throw std::runtime_error("scenario: tun name longer than 15 characters");
      s.pops.push_back(ps);
    }
  }
  get(j, "registration", &s.registration);
  if (!s.registration.is_object()) throw std::runtime_error("scenario: 'registration' must be an object");
  if (j.contains("routes")) {
    if (!j["routes"].is_object()) throw std::runtime_error("scenario: 'routes' must be an object");
    for (auto it = j["routes"].begin(); it != j["routes"].end(); ++it) {
      resolveAnswer(it.value());  // validate now
      s.routes[it.key()] = it.value();
    }
  }
  {
    const ConfigStore c = ConfigStore::fromScenario(j);
    s.revisionAccount = c.revisionAccount;
    s.revisionSite = c.revisionSite;
    s.revisionTunnel = c.revisionTunnel;
    s.bypassSeedUid = c.bypassSeedUid;
    s.configuration = c.document;
    s.stampRevisions = c.stampRevisions;
  }
  get(j, "logout_answer", &s.logoutAnswer);
  if (!s.logoutAnswer.is_object()) throw std::runtime_error("scenario: 'logout_answer' must be an object");
  if (j.contains("auth")) {
    if (!j["auth"].is_object()) throw std::runtime_error("scenario: 'auth' must be an object");
    s.auth = AuthSpec::fromJson(j["auth"]);
  }
  if (j.contains("anonymous_password")) {
    if (j["anonymous_password"].is_null())
      s.anonymousPassword.reset();
    else
      get(j, "anonymous_password", &*s.anonymousPassword);
  }
  if (j.contains("client_ext_hex")) {
    std::string hex = j["client_ext_hex"].get<std::string>();
    if (!fromHex(hex, &s.clientExt) || s.clientExt.size() != 8)
      throw std::runtime_error("scenario: client_ext_hex must be 16 hex digits");
  }
  get(j, "require_client_ext", &s.requireClientExt);
  if (j.contains("telemetry")) {
    const auto& t = j["telemetry"];
    if (!t.is_object()) throw std::runtime_error("scenario: 'telemetry' must be an object");
    TelemetrySpec ts;
    get(t, "address", &ts.address);
    get(t, "netns", &ts.netns);
    get(t, "port", &ts.port);
    get(t, "secret", &ts.secret);
    get(t, "status", &ts.status);
    get(t, "max_skew_sec", &ts.maxSkewSec);
    checkIp("telemetry address", ts.address);
    if (ts.status < 100 || ts.status > 599) throw std::runtime_error("scenario: telemetry status must be 100..599");
    s.telemetry = ts;
  }
  get(j, "answer_inactivity_timeout", &s.answerInactivityTimeout);
  get(j, "answer_bypass_report", &s.answerBypassReport);
  get(j, "idle_timeout_sec", &s.idleTimeoutSec);
  return s;
}

Scenario Scenario::load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read scenario " + file.string());
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("scenario " + file.string() + " is not JSON");
  return fromJson(j);
}

Services Services::fromScenario(const Scenario& sc) {
  ConfigStore c;
  c.revisionAccount = sc.revisionAccount;
  c.revisionSite = sc.revisionSite;
  c.revisionTunnel = sc.revisionTunnel;
  c.bypassSeedUid = sc.bypassSeedUid;
  c.document = sc.configuration;
  c.stampRevisions = sc.stampRevisions;
  AuthSpec a = sc.auth;
  json logout = sc.logoutAnswer;  // the older top-level key, then the auth object's own
  logout.merge_patch(a.logoutAnswer);
  a.logoutAnswer = logout;
  return Services{std::move(c), AuthServer(std::move(a))};
}

std::optional<HttpResponse> resolveAnswer(const json& spec) {
  if (!spec.is_object()) throw std::runtime_error("an answer must be an object");
  if (spec.value("mute", false)) return std::nullopt;
  HttpResponse r;
  r.status = spec.value("status", 200);
  r.contentType = spec.value("content_type", "");
  if (spec.contains("body")) {
    r.body = spec["body"].get<std::string>();
  } else if (spec.contains("body_base64")) {
    Bytes b;
    if (!base64Decode(spec["body_base64"].get<std::string>(), &b)) throw std::runtime_error("body_base64 is not Base64");
    r.body.assign(b.begin(), b.end());
  } else if (spec.contains("body_json")) {
    r.body = spec["body_json"].dump();
    if (r.contentType.empty()) r.contentType = "application/json";
  } else if (spec.contains("proto")) {
    const auto& p = spec["proto"];
    Bytes b = pb::pack(p.at("type").get<std::string>(), p.value("json", json::object()));
    r.body.assign(b.begin(), b.end());
    if (r.contentType.empty()) r.contentType = "application/binary";
  }
  return r;
}

}  // namespace zavo::servicesim
