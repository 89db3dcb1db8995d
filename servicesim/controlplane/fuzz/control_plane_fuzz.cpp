// Runs the control plane's route handlers over arbitrary requests: the input
// is "<method> <target>\n<header lines>\n\n<body>", its first byte choosing
// what the handshake learnt of the client certificate. No request may crash
// the service or leave it unable to answer.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <zavo/servicesim/control_plane_service.hpp>

using namespace zavo::servicesim;

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<ClientCa> ca;
  std::unique_ptr<ControlPlaneService> service;
  std::string endpoint, serial, agent;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("zavo-cp-fuzz-" + std::to_string(getpid()));
    ca = std::make_shared<ClientCa>(dir);
    ControlPlaneSpec spec;
    spec.tokens["fuzz-token"] = 4242;
    service = std::make_unique<ControlPlaneService>(spec, ca, "https://127.0.0.1:1");
    // One registered endpoint, so that certified routes reach their handlers.
    CpRequest r;
    r.method = "POST";
    r.target = "/api/endpoint-registration/registration/startSdp";
    r.body = std::string(R"({"token":"fuzz-token","accountId":"4242","agentID":"fuzz-agent","publicKey":")") +
             publicKeyJson() + R"(","osName":"Linux","osVersion":"12","machineName":"m","userName":null,"version":"1"})";
    auto a = service->handle(r);
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_object() && j.contains("endpointID")) endpoint = j["endpointID"];
    auto d = service->describe();
    if (!d["endpoints"].empty()) serial = d["endpoints"][0]["certificates"][0]["serial"];
    agent = "fuzz-agent";
    service->control({{"cmd", "cp_action"}, {"endpoint", endpoint}, {"type", "UPLOAD_LOGS"}, {"id", "a1"}});
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A fresh P-256 public key in PEM, escaped for a JSON string.
  static std::string publicKeyJson() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    const std::string pem(p, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
    const std::string quoted = nlohmann::json(pem).dump();
    return quoted.substr(1, quoted.size() - 2);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  CpRequest r;
  const uint8_t mode = data[0] % 4;
  r.peer.present = mode != 0;
  r.peer.verified = mode >= 2;
  if (mode == 3) {
    r.peer.endpointId = f.endpoint;
    r.peer.serial = f.serial;
    r.peer.agentId = f.agent;
  }
  const size_t eol = in.find('\n');
  const std::string line = in.substr(0, eol);
  const size_t sp = line.find(' ');
  r.method = line.substr(0, sp);
  r.target = sp == std::string::npos ? "/" : line.substr(sp + 1);
  size_t pos = eol == std::string::npos ? in.size() : eol + 1;
  while (pos < in.size()) {
    const size_t e = std::min(in.find('\n', pos), in.size());
    const std::string h = in.substr(pos, e - pos);
    pos = e + 1;
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon != std::string::npos) r.headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
  }
  if (pos < in.size()) r.body = in.substr(pos);
  r.bodyTooLarge = (data[0] & 0x80) != 0;
  CpResponse a = f.service->handle(r);
  if (a.status < 100 || a.status > 599) __builtin_trap();
  (void)f.service->describe().dump();
  return 0;
}
