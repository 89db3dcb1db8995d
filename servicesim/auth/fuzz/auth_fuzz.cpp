// The authentication server and the configuration store fed with what a
// client may send: each record is (kind byte, 16-bit little-endian length,
// bytes). Kinds pick the route and how the bytes are placed (a token, the
// Base64 data of a login step, a raw query and body, a revision query, a
// posture report), so that the step machine, not only the form parser, takes
// the input. One server and one login progress live across the records.
#include <zavo/servicesim/auth_server.hpp>
#include <zavo/servicesim/config_store.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::servicesim;
  static const AuthSpec spec = [] {
    AuthSpec s;
    s.tokens = {"t"};
    s.steps = {"cert", "challenge", "posture"};
    s.postureVerdicts = {PostureVerdict::changed, PostureVerdict::allowed, PostureVerdict::blocked};
    return s;
  }();
  AuthServer server(spec);
  AuthSession session;
  ConfigStore store;
  TunnelFacts facts{1, 0xC613000A, "198.19.254.0-198.19.254.255", {"198.19.0.2", "198.19.0.3"}};
  const std::string loginToken = "ws=simws&state_by_post=true";
  const std::string loginData = "ws=simws&token_n_device_posture=true";
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t kind = data[i];
    size_t len = static_cast<size_t>(data[i + 1] | (data[i + 2] << 8));
    i += 3;
    len = std::min(len, size - i);
    std::string bytes(reinterpret_cast<const char*>(data + i), len);
    i += len;
    nlohmann::json record = nlohmann::json::object();
    HttpRequest r;
    r.method = "POST";
    r.path = "/login";
    switch (kind % 7) {
      case 0:
        r.query = loginToken;
        r.body = bytes;
        break;
      case 1:
      case 2: {
        r.query = loginData;
        auto b64 = base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        r.body = std::string("state=t&") + (kind % 7 == 1 ? "device_cert=" : "device_posture=") + b64;
        break;
      }
      case 3: {
        auto nl = bytes.find('\n');
        r.query = bytes.substr(0, nl);
        r.body = nl == std::string::npos ? "" : bytes.substr(nl + 1);
        r.method = kind & 0x80 ? "GET" : "POST";
        r.path = kind & 0x40 ? "/logout" : "/login";
        break;
      }
      case 4:
        store.revisionAnswer(bytes, &record);
        continue;
      case 5:
        r.path = "/api_v1/device_posture_report.pb";
        r.body = bytes;
        server.postureReport(r, &record);
        continue;
      default:
        r.method = "GET";
        r.path = "/logout";
        r.query = bytes;
        break;
    }
    server.handle(r, session, facts, &record);
    (void)record.dump();
  }
  return 0;
}
