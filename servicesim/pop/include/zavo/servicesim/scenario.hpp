#pragma once
// The scenario file (JSON): the PoPs to run and the scripted answers. Every
// key is optional; README.md lists them with their defaults.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zavo/servicesim/auth_server.hpp>
#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/config_store.hpp>
#include <zavo/servicesim/http_text.hpp>

namespace zavo::servicesim {

struct PopSpec {
  std::string name = "sim-pop-1";
  uint32_t id = 101;
  std::string group = "production";
  std::string address = "127.0.0.1";          // where its servers listen
  std::string netns;                          // named network namespace to listen in (empty: ours)
  std::vector<uint16_t> udpPorts{443, 1337};  // DTLS
  std::vector<uint16_t> tcpPorts{443, 1337};  // TLS
  std::string poolV4 = "198.19.0.0/24";       // tunnel addresses handed out
  std::vector<std::string> dns{"198.19.0.2", "198.19.0.3"};
  std::vector<std::string> dnsDomains;
  std::string serviceRange = "198.19.254.0-198.19.254.255";  // account_srv_from-account_srv_to
  int workers = 4;
  std::string tunName;  // create a TUN device with this name (in netns) and forward data through it
  int tunFd = -1;       // or use this TUN descriptor, which the PoP then owns (library use; not from JSON)
};

// The telemetry service (off unless the scenario has a "telemetry" object).
struct TelemetrySpec {
  std::string address = "127.0.0.1";
  std::string netns;      // named network namespace to listen in (empty: ours)
  uint16_t port = 443;    // the client always connects to 443
  std::string secret = "zavo-telemetry1";  // the tunnel library's default setting; never logged
  int status = 200;       // answer to an authorised upload
  int maxSkewSec = 300;   // accepted distance of the header's seconds from now
};

struct Scenario {
  std::vector<PopSpec> pops{PopSpec{}};
  nlohmann::json registration = nlohmann::json::object();  // merged over the built answer
  std::map<std::string, nlohmann::json> routes;            // path -> answer (see resolveAnswer)
  // The configuration store's starting point ("revision", "configuration",
  // "stamp_revisions"); the running store is the simulator's (Services).
  uint64_t revisionAccount = 1, revisionSite = 1;
  uint32_t revisionTunnel = 1;
  std::optional<std::string> bypassSeedUid;
  nlohmann::json configuration = nlohmann::json::object();
  bool stampRevisions = true;
  nlohmann::json logoutAnswer = nlohmann::json::object();  // merged over the built logout answer
  AuthSpec auth;                                           // the authentication server ("auth")
  // Checked when set (null in the file: any password); never logged. The
  // default is the tunnel library's default setting.
  std::optional<std::string> anonymousPassword = std::string("guest");
  Bytes clientExt{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'};  // the tunnel library's default setting
  bool requireClientExt = false;
  bool answerInactivityTimeout = false;
  bool answerBypassReport = true;
  int idleTimeoutSec = 300;
  std::optional<TelemetrySpec> telemetry;

  static Scenario fromJson(const nlohmann::json& j);  // throws std::runtime_error naming the bad key
  static Scenario load(const std::filesystem::path& file);
};

// What the simulator's PoPs share at run time: the configuration store and
// the authentication server, made from the scenario when the simulator is.
struct Services {
  ConfigStore config;
  AuthServer auth;
  static Services fromScenario(const Scenario& sc);
};

// An answer spec: {"status":200, "content_type":"...", and one of "body"
// (text), "body_base64", "body_json" (any JSON, sent as text), "proto":
// {"type":"proto.x.Y","json":{...}}; or "mute": true (no answer at all)}.
// Returns nullopt for a muted answer; throws std::runtime_error on a bad spec.
std::optional<HttpResponse> resolveAnswer(const nlohmann::json& spec);

// "a.b.c.d/n" -> network (host order) and prefix length.
bool parseCidr(const std::string& text, uint32_t* net, int* prefix);

}  // namespace zavo::servicesim
