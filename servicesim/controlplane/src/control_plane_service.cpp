// The control plane's routes, faults, state and control requests. README.md
// ("Control plane") lists every choice made on the service's side.
#include <zavo/servicesim/control_plane_service.hpp>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kRegPrefix = "/api/endpoint-registration";
constexpr size_t kMaxRequestsKept = 2000;

const char* const kUrlKeys[] = {"registrationServiceUrl", "certifiedRegistrationServiceUrl", "configServiceUrl",
                                "onlineServiceUrl",        "clientUpgradeServiceUrl",         "logUploadServiceUrl",
                                "telemetryServiceUrl",     "actionsServiceUrl",               "eventsServiceUrl"};

const char* const kBladeNames[] = {"UNKNOWN", "CORE", "EPP", "SDP"};

const char* const kStages[] = {"PENDING", "DELIVERED", "RUNNING", "DONE", "EXPIRED", "TERMINATED", "ERROR", "UNKNOWN"};

enum class Route {
  None,
  Region,
  Connectivity,
  Refresh,
  CheckConnection,
  StartSdp,
  Start,
  Done,
  Renew,
  Status,
  Events,
  Actions,
  Patch,
  Logs,
  Redirect,
};

struct RouteInfo {
  Route route;
  const char* name;
  bool needsCert;
};

const RouteInfo kRoutes[] = {
    {Route::Region, "region", false},          {Route::Connectivity, "connectivity_check", false},
    {Route::Refresh, "region_refresh", true},  {Route::CheckConnection, "check_connection", false},
    {Route::StartSdp, "start_sdp", false},     {Route::Start, "start", false},
    {Route::Done, "done_sdp", true},           {Route::Renew, "renew", true},
    {Route::Status, "status", true},           {Route::Events, "events", true},
    {Route::Actions, "actions", true},         {Route::Patch, "action_patch", true},
    {Route::Logs, "logs", false},              {Route::Redirect, "redirect", false},
};

const RouteInfo& info(Route r) {
  for (const auto& i : kRoutes)
    if (i.route == r) return i;
  static const RouteInfo none{Route::None, "none", false};
  return none;
}

bool routeByName(const std::string& name, Route* out) {
  for (const auto& i : kRoutes)
    if (name == i.name && i.route != Route::Redirect) {
      *out = i.route;
      return true;
    }
  return false;
}

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }
std::string queryOf(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The route of a request line, with the path's variable part (action id,
// upload name and seconds, redirect hop).
Route match(const std::string& method, const std::string& target, std::string* rest) {
  const std::string path = pathOf(target);
  const std::string reg = kRegPrefix;
  auto is = [&](const char* m, const std::string& p) { return method == m && path == p; };
  if (is("POST", reg + "/region/sdp")) return Route::Region;
  if (is("GET", "/connectivity-check")) return Route::Connectivity;
  if (is("GET", reg + "/region/refresh/sdp")) return Route::Refresh;
  if (is("POST", reg + "/check-connection")) return Route::CheckConnection;
  if (is("POST", reg + "/registration/startSdp")) return Route::StartSdp;
  if (is("POST", reg + "/registration/start")) return Route::Start;
  if (is("POST", reg + "/registration/doneSdp")) return Route::Done;
  if (is("POST", reg + "/certificate/renew/start")) return Route::Renew;
  if (is("POST", "/api/online/status")) return Route::Status;
  if (is("POST", "/api/events")) return Route::Events;
  if (is("GET", "/api/actions")) return Route::Actions;
  if (method == "PATCH" && startsWith(path, "/api/actions/")) {
    *rest = path.substr(std::string("/api/actions/").size());
    if (!rest->empty() && rest->find('/') == std::string::npos) return Route::Patch;
  }
  if (method == "POST" && startsWith(path, "/api/logs/")) {
    *rest = path.substr(std::string("/api/logs/").size());
    return Route::Logs;  // the shape of the rest is checked by the route (404 there)
  }
  if (startsWith(target, "/cp-redirect/")) {
    *rest = target.substr(std::string("/cp-redirect/").size());
    return Route::Redirect;
  }
  return Route::None;
}

std::string nginxPage(const std::string& title, const std::string& line) {
  std::string page = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n";
  if (line.empty())
    page += "<center><h1>" + title + "</h1></center>\r\n";
  else
    page += "<center><h1>400 Bad Request</h1></center>\r\n<center>" + line + "</center>\r\n";
  return page + "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

json envelope(bool ok, const std::string& error = "") { return {{"isSuccessful", ok}, {"error", error}}; }

CpResponse answer(unsigned status, const json& body) {
  CpResponse r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

CpResponse failure(unsigned status, const std::string& error) { return answer(status, envelope(false, error)); }

CpResponse html(unsigned status, const std::string& page) {
  CpResponse r;
  r.status = status;
  r.contentType = "text/html";
  r.body = page;
  return r;
}

std::string uuid4() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Member types of the requests, read strictly.
enum class T { String, StringOrNull, Bool, Integer, Unsigned, UnsignedOrNull, Object, Array, Any };

bool fits(const json& v, T t) {
  switch (t) {
    case T::String: return v.is_string();
    case T::StringOrNull: return v.is_string() || v.is_null();
    case T::Bool: return v.is_boolean();
    case T::Integer: return v.is_number_integer();
    case T::Unsigned: return v.is_number_unsigned();
    case T::UnsignedOrNull: return v.is_number_unsigned() || v.is_null();
    case T::Object: return v.is_object();
    case T::Array: return v.is_array();
    case T::Any: return true;
  }
  return false;
}

const char* typeName(T t) {
  switch (t) {
    case T::String: return "a string";
    case T::StringOrNull: return "a string or null";
    case T::Bool: return "a boolean";
    case T::Integer: return "an integer";
    case T::Unsigned: return "an unsigned integer";
    case T::UnsignedOrNull: return "an unsigned integer or null";
    case T::Object: return "an object";
    case T::Array: return "an array";
    case T::Any: return "present";
  }
  return "";
}

// "" when every member is there with its type; else what is wrong.
std::string checkMembers(const json& j, std::initializer_list<std::pair<const char*, T>> members,
                         const std::string& where = "body") {
  if (!j.is_object()) return where + " must be a JSON object";
  for (const auto& [name, type] : members) {
    if (!j.contains(name)) return where + ": member '" + std::string(name) + "' is missing";
    if (!fits(j[name], type)) return where + ": member '" + std::string(name) + "' must be " + typeName(type);
  }
  return "";
}

std::string checkEndpointInfo(const json& doc) {
  if (!doc.is_object() || !doc.contains("endpointInfo")) return "body: member 'endpointInfo' is missing";
  std::string why = checkMembers(doc["endpointInfo"],
                                 {{"osName", T::String},
                                  {"osVersion", T::String},
                                  {"machineName", T::String},
                                  {"systemBootTimeEpoch", T::Integer},
                                  {"version", T::String},
                                  {"compilationDatetime", T::String},
                                  {"loggedInUser", T::StringOrNull},
                                  {"compilationGitCommit", T::String},
                                  {"macAddress", T::StringOrNull},
                                  {"userId", T::UnsignedOrNull},
                                  {"userEmail", T::StringOrNull},
                                  {"ip", T::UnsignedOrNull}},
                                 "endpointInfo");
  if (!why.empty()) return why;
  for (const char* k : {"userId", "ip"})
    if (doc["endpointInfo"][k].is_number_unsigned() && doc["endpointInfo"][k].get<uint64_t>() > 0xFFFFFFFFull)
      return std::string("endpointInfo: member '") + k + "' must fit 32 bits";
  return "";
}

bool bladeFromJson(const json& v, int* out) {
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0 || n > 3) return false;
    *out = static_cast<int>(n);
    return true;
  }
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  for (int i = 0; i < 4; ++i)
    if (s == kBladeNames[i]) {
      *out = i;
      return true;
    }
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '3') {
    *out = s[0] - '0';
    return true;
  }
  return false;
}

void checkFault(const json& f) {
  static const std::set<std::string> kModes = {"status",  "bad_gateway", "missing",  "null",
                                               "double_escaped_pem", "delay", "close", "redirect",
                                               "redirect_other_origin"};
  if (!f.is_object()) throw std::runtime_error("a fault must be an object");
  const std::string mode = f.value("mode", "");
  if (!kModes.count(mode))
    throw std::runtime_error("fault mode must be one of status, bad_gateway, missing, null, double_escaped_pem, "
                             "delay, close, redirect, redirect_other_origin");
  auto intIn = [&](const char* k, int64_t lo, int64_t hi) {
    if (!f.contains(k)) return;
    if (!f[k].is_number_integer() || f[k].get<int64_t>() < lo || f[k].get<int64_t>() > hi)
      throw std::runtime_error(std::string("fault '") + k + "' must be an integer " + std::to_string(lo) + ".." +
                               std::to_string(hi));
  };
  intIn("count", 1, 1000000);
  intIn("status", 100, 599);
  intIn("ms", 0, 120000);
  intIn("hops", 1, 20);
  if ((mode == "missing" || mode == "null") && (!f.contains("member") || !f["member"].is_string() ||
                                                f["member"].get<std::string>().empty()))
    throw std::runtime_error("fault '" + mode + "' needs 'member' (certificate, urls, blades, ...)");
  if (f.contains("error") && !f["error"].is_string()) throw std::runtime_error("fault 'error' must be a string");
  if (f.contains("location")) {
    if (!f["location"].is_string()) throw std::runtime_error("fault 'location' must be a string");
    const std::string l = f["location"].get<std::string>();
    if (!startsWith(l, "https://") && !startsWith(l, "http://"))
      throw std::runtime_error("fault 'location' must be an http(s) URL");
  }
}

bool validHost(const std::string& h) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) return true;
  if (h.empty() || h.size() > 253) return false;
  return h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos &&
         h.front() != '-' && h.front() != '.';
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return toHex(std::span<const uint8_t>(d, sizeof d));
}

}  // namespace

// ---------------------------------------------------------------- spec

ControlPlaneSpec ControlPlaneSpec::fromJson(const json& j) {
  if (!j.is_object()) throw std::runtime_error("scenario: 'control_plane' must be an object");
  ControlPlaneSpec s;
  auto key = [&](const char* k, auto* out) {
    if (!j.contains(k)) return;
    try {
      *out = j.at(k).get<std::decay_t<decltype(*out)>>();
    } catch (const json::exception& e) {
      throw std::runtime_error(std::string("scenario key 'control_plane.") + k + "': " + e.what());
    }
  };
  key("address", &s.address);
  if (j.contains("port")) {
    if (!j["port"].is_number_unsigned() || j["port"].get<uint64_t>() > 65535)
      throw std::runtime_error("scenario key 'control_plane.port': must be 0..65535");
    s.port = j["port"].get<uint16_t>();
  }
  key("netns", &s.netns);
  key("host", &s.host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.address.c_str(), buf) != 1 && inet_pton(AF_INET6, s.address.c_str(), buf) != 1)
    throw std::runtime_error("scenario key 'control_plane.address': '" + s.address + "' is not an IP address");
  if (s.host.empty()) s.host = s.address;
  if (!validHost(s.host))
    throw std::runtime_error("scenario key 'control_plane.host': must be an IP address or a DNS name");
  if (j.contains("tokens")) {
    const json& t = j["tokens"];
    if (!t.is_object()) throw std::runtime_error("scenario key 'control_plane.tokens': must map token to account id");
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (it.key().empty() || !it.value().is_number_integer())
        throw std::runtime_error("scenario key 'control_plane.tokens': each token needs an integer account id");
      s.tokens[it.key()] = it.value().get<int64_t>();
    }
  }
  if (j.contains("cert_validity")) {
    try {
      s.certValidity = CertValidity::fromJson(j["cert_validity"]);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("scenario key 'control_plane.cert_validity': ") + e.what());
    }
  }
  key("action_hash_key", &s.actionHashKey);
  key("log_upload_secret", &s.logUploadSecret);
  if (s.actionHashKey.size() != 10)
    throw std::runtime_error("scenario key 'control_plane.action_hash_key': must be 10 characters");
  if (s.logUploadSecret.size() != 12)
    throw std::runtime_error("scenario key 'control_plane.log_upload_secret': must be 12 characters");
  if (j.contains("urls")) {
    const json& u = j["urls"];
    if (!u.is_object()) throw std::runtime_error("scenario key 'control_plane.urls': must be an object");
    for (auto it = u.begin(); it != u.end(); ++it) {
      if (std::find(std::begin(kUrlKeys), std::end(kUrlKeys), it.key()) == std::end(kUrlKeys))
        throw std::runtime_error("scenario key 'control_plane.urls': unknown address '" + it.key() + "'");
      if (!it.value().is_string())
        throw std::runtime_error("scenario key 'control_plane.urls': '" + it.key() + "' must be a string");
    }
    s.urls = u;
  }
  if (j.contains("faults")) {
    const json& f = j["faults"];
    if (!f.is_object()) throw std::runtime_error("scenario key 'control_plane.faults': must map route to faults");
    for (auto it = f.begin(); it != f.end(); ++it) {
      Route r = Route::None;
      if (!routeByName(it.key(), &r))
        throw std::runtime_error("scenario key 'control_plane.faults': unknown route '" + it.key() + "'");
      try {
        if (it.value().is_array())
          for (const auto& one : it.value()) checkFault(one);
        else
          checkFault(it.value());
      } catch (const std::exception& e) {
        throw std::runtime_error("scenario key 'control_plane.faults." + it.key() + "': " + e.what());
      }
    }
    s.faults = f;
  }
  return s;
}

// ---------------------------------------------------------------- state

struct ControlPlaneService::State {
  struct Cert {
    std::string serial;
    int64_t notBefore = 0, notAfter = 0;
  };
  struct Action {
    std::string id;
    int blade = 1;
    json doc;  // as fetched
    std::string hashMode;
    bool patched = false;
    json patches = json::array();
  };
  struct Endpoint {
    std::string id;
    int64_t account = 0;
    std::string agent;
    std::optional<std::string> deviceId;
    std::string via;  // "startSdp" or "start"
    json registration = json::object();  // what the start request said of the machine
    std::vector<Cert> certs;
    json status;  // last status document
    uint64_t statusCount = 0;
    json events = json::array();
    std::vector<Action> actions;
    std::map<int, std::vector<std::string>> notifications;   // blade -> texts, each delivered once
    std::vector<std::pair<int, std::string>> terminations;   // blade, id; delivered once
    json terminationsSent = json::array();
  };
  struct Fault {
    json spec;
    int64_t left = 1;
  };

  std::map<std::string, int64_t> tokens;
  CertValidity validity;
  std::vector<int> uploadStatuses{200};
  size_t uploadsAnswered = 0;
  std::map<Route, std::deque<Fault>> faults;
  std::vector<Endpoint> endpoints;
  json uploads = json::array();
  std::deque<json> requests;

  Endpoint* endpoint(const std::string& id) {
    for (auto& e : endpoints)
      if (e.id == id) return &e;
    return nullptr;
  }

  void addFault(Route r, const json& f) {
    checkFault(f);
    faults[r].push_back(Fault{f, f.value("count", int64_t{1})});
  }

  std::optional<json> takeFault(Route r) {
    auto it = faults.find(r);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault& f = it->second.front();
    json spec = f.spec;
    if (--f.left <= 0) it->second.pop_front();
    return spec;
  }
};

namespace {

void deleteState(ControlPlaneService::State* s) { delete s; }

void resetFromSpec(ControlPlaneService::State& st, const ControlPlaneSpec& spec) {
  st = ControlPlaneService::State{};
  st.tokens = spec.tokens;
  st.validity = spec.certValidity;
  for (auto it = spec.faults.begin(); it != spec.faults.end(); ++it) {
    Route r = Route::None;
    routeByName(it.key(), &r);
    if (it.value().is_array())
      for (const auto& f : it.value()) st.addFault(r, f);
    else
      st.addFault(r, it.value());
  }
}

fs::path registryFile(const fs::path& dir) { return dir / "control-plane-endpoints.json"; }

}  // namespace

std::string CpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  return "";
}

ControlPlaneService::ControlPlaneService(ControlPlaneSpec spec, std::shared_ptr<const ClientCa> ca, std::string baseUrl,
                                         fs::path stateDir)
    : spec_(std::move(spec)), ca_(std::move(ca)), base_(std::move(baseUrl)), stateDir_(std::move(stateDir)),
      st_(new State, deleteState) {
  resetFromSpec(*st_, spec_);
  if (stateDir_.empty() || !fs::exists(registryFile(stateDir_))) return;
  // Endpoints registered before a restart; a file that does not read is
  // ignored (the certificates then name unknown endpoints).
  std::ifstream in(registryFile(stateDir_));
  const json j = json::parse(in, nullptr, false);
  if (!j.is_array()) {
    spdlog::warn("control plane: endpoint registry does not read; starting without it");
    return;
  }
  try {
    for (const auto& e : j) {
      State::Endpoint ep;
      ep.id = e.at("id").get<std::string>();
      ep.account = e.at("account").get<int64_t>();
      ep.agent = e.at("agent").get<std::string>();
      if (e.contains("device_id") && e["device_id"].is_string()) ep.deviceId = e["device_id"].get<std::string>();
      ep.via = e.value("via", "");
      for (const auto& c : e.at("certificates"))
        ep.certs.push_back({c.at("serial").get<std::string>(), c.at("not_before").get<int64_t>(),
                            c.at("not_after").get<int64_t>()});
      st_->endpoints.push_back(std::move(ep));
    }
  } catch (const std::exception& e) {
    spdlog::warn("control plane: endpoint registry does not read ({}); starting without it", e.what());
    st_->endpoints.clear();
  }
}

std::string ControlPlaneService::actionHash(const std::string& key, int64_t account, const std::string& endpoint,
                                            const std::string& actionId) {
  const std::string msg = std::to_string(account) + ":" + endpoint + ":" + actionId;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return base64Encode(std::span<const uint8_t>(md, len));
}

std::string ControlPlaneService::uploadVerify(const std::string& secret, const std::string& path) {
  const std::string text = secret + ":" + path;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base64Encode(std::span<const uint8_t>(d, sizeof d));
}

uint64_t ControlPlaneService::bodyLimit(const std::string& method, const std::string& target) {
  std::string rest;
  return match(method, target, &rest) == Route::Logs ? kCpLogBodyLimit : kCpJsonBodyLimit;
}

// ---------------------------------------------------------------- requests

namespace {

struct Ctx {
  const ControlPlaneSpec& spec;
  const ClientCa& ca;
  const std::string& base;
  ControlPlaneService::State& st;
  const CpRequest& req;
  ControlPlaneService::State::Endpoint* ep = nullptr;  // for certified routes
  bool changed = false;                                 // the registry must be saved
};

json urlsFor(const ControlPlaneSpec& spec, const std::string& base) {
  json u = {{"registrationServiceUrl", base},
            {"certifiedRegistrationServiceUrl", base},
            {"configServiceUrl", base + "/api/config"},
            {"onlineServiceUrl", base + "/api/online/status"},
            {"clientUpgradeServiceUrl", base + "/api/client-upgrade"},
            {"logUploadServiceUrl", base + "/api/logs"},
            {"telemetryServiceUrl", base + "/api/telemetry"},
            {"actionsServiceUrl", base + "/api/actions"},
            {"eventsServiceUrl", base + "/api/events"}};
  u.merge_patch(spec.urls);
  return u;
}

CpResponse regionAnswer(Ctx& c) {
  json ok = envelope(true);
  ok["urls"] = urlsFor(c.spec, c.base);
  return answer(200, ok);
}

CpResponse region(Ctx& c, const json& body) {
  const std::string why = checkMembers(body, {{"accountId", T::String},
                                              {"allow_default_urls", T::Bool},
                                              {"env", T::String},
                                              {"force", T::Bool},
                                              {"token", T::String},
                                              {"type", T::Integer}});
  if (!why.empty()) return failure(400, why);
  // The lookup only routes: any token that is not empty gets the addresses;
  // the start exchange is where a token is checked.
  if (body["token"].get<std::string>().empty()) return failure(400, "Token is empty");
  return regionAnswer(c);
}

CpResponse start(Ctx& c, const json& body, bool sdp) {
  const std::string why = checkMembers(body, {{"token", T::String},
                                              {"accountId", T::String},
                                              {"agentID", T::String},
                                              {"publicKey", T::String},
                                              {"osName", T::String},
                                              {"osVersion", T::String},
                                              {"machineName", T::String},
                                              {"userName", T::StringOrNull},
                                              {"version", T::String}});
  if (!why.empty()) return failure(400, why);
  const auto tok = c.st.tokens.find(body["token"].get<std::string>());
  if (tok == c.st.tokens.end()) return failure(404, "Token not found");
  const int64_t account = tok->second;
  const std::string accountId = body["accountId"].get<std::string>();
  if (accountId != std::to_string(account) && !(!sdp && accountId.empty()))
    return failure(403, "Account ID does not match the token");
  const std::string agent = body["agentID"].get<std::string>();
  if (agent.empty() || agent.size() > 64 ||
      std::any_of(agent.begin(), agent.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
    return failure(400, "agentID must be 1..64 printable characters");
  const std::string keyWhy = checkPublicKey(body["publicKey"].get<std::string>());
  if (!keyWhy.empty()) return failure(400, keyWhy);
  ControlPlaneService::State::Endpoint ep;
  ep.id = uuid4();
  ep.account = account;
  ep.agent = agent;
  ep.via = sdp ? "startSdp" : "start";
  for (const char* k : {"osName", "osVersion", "machineName", "userName", "version"}) ep.registration[k] = body[k];
  const IssuedCertificate cert = c.ca.issue(body["publicKey"].get<std::string>(), agent, ep.id, account, c.st.validity);
  ep.certs.push_back({cert.serial, cert.notBefore, cert.notAfter});
  json ok = envelope(true);
  ok["certificate"] = cert.pem;
  ok["endpointID"] = ep.id;
  ok["accountID"] = account;
  c.st.endpoints.push_back(std::move(ep));
  c.changed = true;
  return answer(200, ok);
}

CpResponse done(Ctx& c, const json& body) {
  const std::string why = checkMembers(body, {{"deviceId", T::String}});
  if (!why.empty()) return failure(400, why);
  if (c.req.peer.serial != c.ep->certs.back().serial)
    return failure(403, "Certificate is not the endpoint's newest");
  c.ep->deviceId = body["deviceId"].get<std::string>();
  c.changed = true;
  return answer(200, envelope(true));
}

CpResponse renew(Ctx& c, const json& body) {
  const std::string why = checkMembers(body, {{"publicKey", T::String}});
  if (!why.empty()) return failure(400, why);
  const std::string keyWhy = checkPublicKey(body["publicKey"].get<std::string>());
  if (!keyWhy.empty()) return failure(400, keyWhy);
  const IssuedCertificate cert =
      c.ca.issue(body["publicKey"].get<std::string>(), c.ep->agent, c.ep->id, c.ep->account, c.st.validity);
  c.ep->certs.push_back({cert.serial, cert.notBefore, cert.notAfter});
  c.changed = true;
  json ok = envelope(true);
  ok["certificate"] = cert.pem;
  return answer(200, ok);
}

CpResponse status(Ctx& c, const json& body) {
  std::string why = checkEndpointInfo(body);
  if (why.empty()) why = checkMembers(body, {{"blades", T::Array}});
  if (why.empty())
    for (const auto& b : body["blades"]) {
      why = checkMembers(b, {{"type", T::Integer}}, "blade entry");
      if (!why.empty()) break;
    }
  if (!why.empty()) return failure(400, why);
  c.ep->status = body;
  ++c.ep->statusCount;
  std::map<int, std::vector<std::string>> out;
  for (const auto& a : c.ep->actions)
    if (!a.patched) out[a.blade] = {"actionsPending"};
  for (const auto& t : c.ep->terminations) out[t.first] = {"actionsPending"};
  for (auto& [blade, texts] : c.ep->notifications)
    for (auto& text : texts) out[blade].push_back(std::move(text));
  c.ep->notifications.clear();
  json blades = json::array();
  for (const auto& [blade, texts] : out) blades.push_back({{"type", blade}, {"notifications", texts}});
  return answer(200, {{"blades", blades}});
}

CpResponse events(Ctx& c, const json& body) {
  std::string why = checkEndpointInfo(body);
  if (why.empty()) why = checkMembers(body, {{"blades", T::Array}});
  if (why.empty())
    for (const auto& b : body["blades"]) {
      why = checkMembers(b, {{"type", T::Integer}, {"events", T::Array}}, "blade entry");
      if (!why.empty()) break;
      for (const auto& e : b["events"]) {
        why = checkMembers(e, {{"type", T::Unsigned}, {"body", T::Any}, {"timestamp", T::Unsigned}}, "event");
        if (!why.empty()) break;
      }
      if (!why.empty()) break;
    }
  if (!why.empty()) return failure(400, why);
  const int64_t at = nowMs();
  for (const auto& b : body["blades"])
    for (const auto& e : b["events"])
      c.ep->events.push_back({{"blade", b["type"]}, {"type", e["type"]}, {"body", e["body"]},
                              {"timestamp", e["timestamp"]}, {"received_at_ms", at}});
  return answer(200, envelope(true));
}

CpResponse actions(Ctx& c) {
  const std::string q = queryOf(c.req.target);
  if (!startsWith(q, "blade=") || q.size() == 6)
    return failure(400, "query must be blade=NAME[,NAME...]");
  std::set<int> blades;
  const std::string list = q.substr(6);
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    const std::string name = list.substr(pos, comma - pos);
    int b = -1;
    for (int i = 0; i < 4; ++i)
      if (name == kBladeNames[i]) b = i;
    if (b < 0) return failure(400, "unknown blade '" + name.substr(0, 32) + "'");
    blades.insert(b);
    pos = comma + 1;
  }
  json fresh = json::array(), terminate = json::array();
  for (const auto& a : c.ep->actions)
    if (!a.patched && blades.count(a.blade)) fresh.push_back(a.doc);
  auto& t = c.ep->terminations;
  for (auto it = t.begin(); it != t.end();) {
    if (blades.count(it->first)) {
      terminate.push_back(it->second);
      c.ep->terminationsSent.push_back({{"id", it->second}, {"blade", it->first}, {"at_ms", nowMs()}});
      it = t.erase(it);
    } else {
      ++it;
    }
  }
  return answer(200, {{"newActions", fresh}, {"terminateActions", terminate}});
}

CpResponse patch(Ctx& c, const std::string& id, const json& body) {
  ControlPlaneService::State::Action* action = nullptr;
  for (auto& a : c.ep->actions)
    if (a.id == id) action = &a;
  if (action == nullptr) return failure(404, "Action status not found");
  std::string why = checkMembers(body, {{"updateSyncIndex", T::Unsigned},
                                        {"stage", T::String},
                                        {"terminationAck", T::Bool},
                                        {"timestamp", T::Integer},
                                        {"message", T::Any}});
  if (why.empty() && std::find(std::begin(kStages), std::end(kStages), body["stage"].get<std::string>()) ==
                         std::end(kStages))
    why = "body: member 'stage' is not a stage name";
  if (why.empty() && !body["message"].is_null())
    why = checkMembers(body["message"], {{"type", T::String}, {"data", T::Any}}, "message");
  if (!why.empty()) return failure(400, why);
  action->patched = true;
  action->patches.push_back({{"at_ms", nowMs()}, {"update", body}});
  return answer(200, envelope(true));
}

CpResponse logs(Ctx& c, const std::string& rest) {
  const std::string path = pathOf(c.req.target);
  const size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  const std::string seconds = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (name.empty() || !allDigits(seconds)) return failure(404, "Not found");
  json record = {{"name", name},
                 {"seconds", seconds},
                 {"suffix", c.req.header("X-Client-Suffix")},
                 {"content_type", c.req.header("Content-Type")}};
  const std::string verify = c.req.header("X-Verify");
  const std::string want = ControlPlaneService::uploadVerify(c.spec.logUploadSecret, path);
  const bool ok = verify.size() == want.size() && CRYPTO_memcmp(verify.data(), want.data(), want.size()) == 0;
  record["verify_ok"] = ok;
  unsigned code;
  if (!ok) {
    code = 403;
  } else if (c.req.bodyTooLarge || c.req.body.size() > kCpLogBodyLimit) {
    code = 413;
  } else {
    const auto& s = c.st.uploadStatuses;
    code = static_cast<unsigned>(s[std::min(c.st.uploadsAnswered, s.size() - 1)]);
    ++c.st.uploadsAnswered;
    record["size"] = c.req.body.size();
    record["sha256"] = sha256Hex(c.req.body);
  }
  record["status"] = code;
  c.st.uploads.push_back(record);
  if (code >= 200 && code < 300) return answer(code, envelope(true));
  return failure(code, code == 403 ? "X-Verify does not match" : code == 413 ? "Upload too large" : "Upload refused");
}

// Removes a member, nulls it, or writes the certificate with its line breaks
// escaped a second time, in a JSON answer.
void applyMemberFault(CpResponse& r, const json& fault) {
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return;
  const std::string mode = fault.value("mode", "");
  if (mode == "missing") {
    j.erase(fault["member"].get<std::string>());
  } else if (mode == "null") {
    j[fault["member"].get<std::string>()] = nullptr;
  } else if (mode == "double_escaped_pem" && j.contains("certificate") && j["certificate"].is_string()) {
    std::string pem = j["certificate"].get<std::string>(), out;
    for (char ch : pem) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    j["certificate"] = out;
  }
  r.body = j.dump();
}

}  // namespace

CpResponse ControlPlaneService::handle(const CpRequest& req) {
  std::string rest;
  const Route route = match(req.method, req.target, &rest);
  std::lock_guard<std::mutex> lock(mutex_);
  State& st = *st_;
  json record = {{"route", info(route).name},
                 {"method", req.method.substr(0, 16)},
                 {"target", pathOf(req.target).substr(0, 512)},
                 {"cert_subject", req.peer.present ? json(req.peer.agentId) : json(nullptr)},
                 {"cert", !req.peer.present ? "none" : req.peer.verified ? "verified" : "failed"},
                 {"at_ms", nowMs()}};
  auto finish = [&](CpResponse r) {
    record["status"] = r.close ? json(nullptr) : json(r.status);
    if (r.delay.count() > 0) record["delay_ms"] = r.delay.count();
    st.requests.push_back(record);
    while (st.requests.size() > kMaxRequestsKept) st.requests.pop_front();
    spdlog::info("control plane: {} {} {} -> {}", info(route).name, req.method.substr(0, 16),
                 pathOf(req.target).substr(0, 128), r.close ? std::string("closed") : std::to_string(r.status));
    return r;
  };
  if (route == Route::None) return finish(failure(404, "Not found"));
  if (route == Route::Redirect) {
    // One hop of a same-origin chain: "/cp-redirect/<left>/<target>".
    const size_t slash = rest.find('/');
    const std::string left = rest.substr(0, slash);
    if (!allDigits(left) || slash == std::string::npos) return finish(failure(404, "Not found"));
    const std::string orig = rest.substr(slash);
    const int n = std::stoi(left);
    CpResponse r = html(307, "");
    r.contentType = "text/plain";
    r.headers.push_back({"Location", base_ + (n > 0 ? "/cp-redirect/" + std::to_string(n - 1) + orig : orig)});
    return finish(r);
  }
  std::optional<json> fault = st.takeFault(route);
  CpResponse pending;  // the delay of a delay fault, carried by the real answer
  if (fault) {
    const std::string mode = (*fault)["mode"];
    record["fault"] = mode;
    if (mode == "status")
      return finish(failure(fault->value("status", 500u), fault->value("error", "Simulated failure")));
    if (mode == "bad_gateway") return finish(html(502, nginxPage("502 Bad Gateway", "")));
    if (mode == "close") {
      CpResponse r;
      r.close = true;
      return finish(r);
    }
    if (mode == "redirect" || mode == "redirect_other_origin") {
      CpResponse r = html(307, "");
      r.contentType = "text/plain";
      std::string location;
      if (mode == "redirect") {
        const int hops = fault->value("hops", 2);
        location = base_ + (hops > 1 ? "/cp-redirect/" + std::to_string(hops - 2) + req.target : req.target);
      } else {
        // Another origin on loopback where nothing listens, unless the fault names one.
        location = fault->value("location", "https://127.0.0.2:" + base_.substr(base_.rfind(':') + 1)) + req.target;
      }
      r.headers.push_back({"Location", location});
      return finish(r);
    }
    if (mode == "delay") pending.delay = std::chrono::milliseconds(fault->value("ms", 6000));
  }
  Ctx c{spec_, *ca_, base_, st, req};
  if (info(route).needsCert) {
    // nginx's "optional" client verification: the handshake asked, the route insists.
    if (!req.peer.present)
      return finish(html(400, nginxPage("400 No required SSL certificate was sent", "No required SSL certificate was sent")));
    if (!req.peer.verified)
      return finish(html(400, nginxPage("400 The SSL certificate error", "The SSL certificate error")));
    c.ep = st.endpoint(req.peer.endpointId);
    const bool known = c.ep != nullptr && c.ep->agent == req.peer.agentId &&
                       std::any_of(c.ep->certs.begin(), c.ep->certs.end(),
                                   [&](const State::Cert& k) { return k.serial == req.peer.serial; });
    if (!known) return finish(failure(403, "Unknown endpoint"));
    record["endpoint"] = c.ep->id;
  }
  CpResponse r;
  if (req.bodyTooLarge && route != Route::Logs) {
    r = failure(413, "Body too large");
  } else {
    json body;
    const bool wantsBody = route != Route::Connectivity && route != Route::Refresh && route != Route::Actions &&
                           route != Route::Logs && route != Route::CheckConnection;
    if (wantsBody) body = json::parse(req.body, nullptr, false);
    if (wantsBody && body.is_discarded()) {
      r = failure(400, "body is not JSON");
    } else {
      switch (route) {
        case Route::Region: r = region(c, body); break;
        case Route::Connectivity: r = answer(200, envelope(true)); break;
        case Route::Refresh: r = regionAnswer(c); break;
        case Route::CheckConnection: r = answer(200, envelope(true)); break;
        case Route::StartSdp: r = start(c, body, true); break;
        case Route::Start: r = start(c, body, false); break;
        case Route::Done: r = done(c, body); break;
        case Route::Renew: r = renew(c, body); break;
        case Route::Status: r = status(c, body); break;
        case Route::Events: r = events(c, body); break;
        case Route::Actions: r = actions(c); break;
        case Route::Patch: r = patch(c, rest, body); break;
        case Route::Logs: r = logs(c, rest); break;
        default: r = failure(404, "Not found"); break;
      }
    }
  }
  if (fault && r.status == 200) applyMemberFault(r, *fault);
  r.delay = pending.delay;
  if (c.changed && !stateDir_.empty()) {
    json reg = json::array();
    for (const auto& e : st.endpoints) {
      json certs = json::array();
      for (const auto& k : e.certs)
        certs.push_back({{"serial", k.serial}, {"not_before", k.notBefore}, {"not_after", k.notAfter}});
      reg.push_back({{"id", e.id}, {"account", e.account}, {"agent", e.agent},
                     {"device_id", e.deviceId ? json(*e.deviceId) : json(nullptr)}, {"via", e.via},
                     {"certificates", certs}});
    }
    const fs::path file = registryFile(stateDir_), tmp = file.string() + ".tmp";
    std::ofstream(tmp) << reg.dump() << "\n";
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) spdlog::warn("control plane: cannot save the endpoint registry: {}", ec.message());
  }
  return finish(r);
}

// ---------------------------------------------------------------- control

json ControlPlaneService::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const State& st = *st_;
  json tokens = json::array();
  for (const auto& [t, account] : st.tokens) tokens.push_back({{"length", t.size()}, {"account", account}});
  json faults = json::object();
  for (const auto& [route, list] : st.faults)
    for (const auto& f : list) {
      json one = f.spec;
      one["left"] = f.left;
      faults[info(route).name].push_back(one);
    }
  json endpoints = json::array();
  for (const auto& e : st.endpoints) {
    json certs = json::array();
    for (const auto& k : e.certs)
      certs.push_back({{"serial", k.serial}, {"not_before", k.notBefore}, {"not_after", k.notAfter},
                       {"newest", &k == &e.certs.back()}});
    json actions = json::array();
    for (const auto& a : e.actions)
      actions.push_back({{"id", a.id}, {"blade", a.blade}, {"action", a.doc}, {"hash_mode", a.hashMode},
                         {"delivered", a.patched}, {"patches", a.patches}});
    json notes = json::object();
    for (const auto& [blade, texts] : e.notifications) notes[std::to_string(blade)] = texts;
    json pendingTerm = json::array();
    for (const auto& [blade, id] : e.terminations) pendingTerm.push_back({{"id", id}, {"blade", blade}});
    endpoints.push_back({{"id", e.id},
                         {"account", e.account},
                         {"agent", e.agent},
                         {"device_id", e.deviceId ? json(*e.deviceId) : json(nullptr)},
                         {"via", e.via},
                         {"registration", e.registration},
                         {"certificates", certs},
                         {"status", e.status},
                         {"status_count", e.statusCount},
                         {"events", e.events},
                         {"actions", actions},
                         {"notifications_pending", notes},
                         {"terminations_pending", pendingTerm},
                         {"terminations_sent", e.terminationsSent}});
  }
  json requests = json::array();
  for (const auto& r : st.requests) requests.push_back(r);
  return {{"url", base_},
          {"urls", urlsFor(spec_, base_)},
          {"tokens", tokens},
          {"action_hash_key_length", spec_.actionHashKey.size()},
          {"log_upload_secret_length", spec_.logUploadSecret.size()},
          {"cert_validity", st.validity.toJson()},
          {"client_ca", ca_->certFile().string()},
          {"upload_statuses", st.uploadStatuses},
          {"faults", faults},
          {"endpoints", endpoints},
          {"uploads", st.uploads},
          {"requests", requests}};
}

std::optional<json> ControlPlaneService::control(const json& req) {
  const std::string c = req.value("cmd", "");
  if (c == "control_plane") return json{{"ok", true}, {"control_plane", describe()}};
  if (c.rfind("cp_", 0) != 0) return std::nullopt;
  auto fail = [](const std::string& why) { return json{{"ok", false}, {"error", why}}; };
  auto text = [&](const char* k) -> std::string {
    if (!req.contains(k) || !req[k].is_string()) throw std::runtime_error(std::string("'") + k + "' must be a string");
    return req[k].get<std::string>();
  };
  std::lock_guard<std::mutex> lock(mutex_);
  State& st = *st_;
  if (c == "cp_token") {
    const std::string token = text("token");
    if (token.empty()) return fail("'token' must not be empty");
    if (req.value("remove", false)) {
      st.tokens.erase(token);
    } else {
      if (!req.contains("account") || !req["account"].is_number_integer()) return fail("'account' must be an integer");
      st.tokens[token] = req["account"].get<int64_t>();
    }
    return json{{"ok", true}, {"tokens", st.tokens.size()}};
  }
  if (c == "cp_notify") {
    State::Endpoint* e = st.endpoint(text("endpoint"));
    if (e == nullptr) return fail("no such endpoint");
    int blade = 0;
    if (!req.contains("blade") || !bladeFromJson(req["blade"], &blade)) return fail("'blade' must be 0..3 or a blade name");
    const std::string t = text("text");
    if (t.empty()) return fail("'text' must not be empty");
    e->notifications[blade].push_back(t);
    return json{{"ok", true}};
  }
  if (c == "cp_action") {
    State::Endpoint* e = st.endpoint(text("endpoint"));
    if (e == nullptr) return fail("no such endpoint");
    State::Action a;
    a.id = req.contains("id") ? text("id") : uuid4();
    if (a.id.empty() || a.id.find('/') != std::string::npos || a.id.find('?') != std::string::npos)
      return fail("'id' must be a path segment");
    for (const auto& other : e->actions)
      if (other.id == a.id) return fail("the endpoint already has action " + a.id);
    const std::string application = req.contains("application") ? text("application") : "CORE";
    const std::string type = text("type");
    int blade = 1;
    if (req.contains("blade")) {
      if (!bladeFromJson(req["blade"], &blade)) return fail("'blade' must be 0..3 or a blade name");
    } else {
      bladeFromJson(json(application), &blade);  // the application's blade when it names one, else CORE
      if (blade == 0) blade = 1;
    }
    a.blade = blade;
    a.hashMode = req.value("hash", "valid");
    a.doc = {{"id", a.id},
             {"createdAt", nowMs()},
             {"createdBy", req.value("created_by", int64_t{1})},
             {"application", application},
             {"type", type},
             {"params", req.value("params", json::object())}};
    const std::string valid = actionHash(spec_.actionHashKey, e->account, e->id, a.id);
    if (a.hashMode == "valid") {
      a.doc["hash"] = valid;
    } else if (a.hashMode == "wrong") {
      a.doc["hash"] = actionHash(spec_.actionHashKey, e->account, e->id, a.id + "-other");
    } else if (a.hashMode == "hex") {
      Bytes raw;
      base64Decode(valid, &raw);
      a.doc["hash"] = toHex(raw);
    } else if (a.hashMode != "missing") {
      return fail("'hash' must be valid, missing, wrong or hex");
    }
    e->actions.push_back(a);
    return json{{"ok", true}, {"action", a.doc}, {"blade", a.blade}};
  }
  if (c == "cp_terminate") {
    State::Endpoint* e = st.endpoint(text("endpoint"));
    if (e == nullptr) return fail("no such endpoint");
    const std::string id = text("id");
    int blade = 1;
    if (req.contains("blade")) {
      if (!bladeFromJson(req["blade"], &blade)) return fail("'blade' must be 0..3 or a blade name");
    } else {
      for (const auto& a : e->actions)
        if (a.id == id) blade = a.blade;
    }
    e->terminations.push_back({blade, id});
    return json{{"ok", true}};
  }
  if (c == "cp_fault") {
    Route r = Route::None;
    const std::string route = text("route");
    if (!routeByName(route, &r)) return fail("unknown route '" + route + "'");
    st.addFault(r, req.value("fault", json::object()));
    return json{{"ok", true}};
  }
  if (c == "cp_cert_validity") {
    if (!req.contains("validity")) return fail("'validity' is missing");
    st.validity = CertValidity::fromJson(req["validity"]);
    return json{{"ok", true}, {"cert_validity", st.validity.toJson()}};
  }
  if (c == "cp_upload_status") {
    const json& s = req.value("statuses", json::array());
    if (!s.is_array() || s.empty()) return fail("'statuses' must be a non-empty array");
    std::vector<int> v;
    for (const auto& x : s) {
      if (!x.is_number_integer() || x.get<int>() < 100 || x.get<int>() > 599) return fail("statuses must be 100..599");
      v.push_back(x.get<int>());
    }
    st.uploadStatuses = v;
    st.uploadsAnswered = 0;
    return json{{"ok", true}, {"upload_statuses", v}};
  }
  if (c == "cp_reset") {
    resetFromSpec(st, spec_);
    if (!stateDir_.empty()) {
      std::error_code ec;
      fs::remove(registryFile(stateDir_), ec);
    }
    return json{{"ok", true}};
  }
  return fail("unknown cmd '" + c + "'");
}

}  // namespace zavo::servicesim
