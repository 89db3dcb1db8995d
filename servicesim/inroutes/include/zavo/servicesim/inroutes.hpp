#pragma once
// What the PoP asks the client's in-tunnel HTTP server (through the block
// transport of one session): status, statistics, user notifications, logout
// notices and speed tests. Bodies are built and read with the shared schemas
// only (pb::pack / pb::unpack), never with the client's codecs.
//
// The speed-test side: an iperf3 server (the real program) and the PoP's
// answer to the client's create_iperf_rpf_entry request naming it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zavo/servicesim/simulator.hpp>

namespace zavo::servicesim {

struct RouteAnswer {
  bool ok = false;        // the client answered
  std::string error;      // why not
  int status = 0;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // the others, as sent
  std::string body;       // raw bytes
};

class ClientRoutes {
 public:
  // session 0: the newest open session.
  ClientRoutes(Simulator& sim, uint64_t session = 0) : sim_(sim), session_(session) {}

  // Any route: method, target (path and query), content type and body.
  RouteAnswer call(const std::string& method, const std::string& target, const std::string& contentType = "",
                   const std::string& body = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

  RouteAnswer getStatus() { return call("GET", "/getstatus.json"); }
  // VpnStats with our own counters as zavod_stats (JSON of the schema);
  // the answer's body is the client's VpnStats.
  RouteAnswer getStats(const nlohmann::json& zavodStats);
  RouteAnswer userNotification(const std::string& title, const std::string& body);
  // DisconnectReq fields as JSON (reason by name or number, time_to_expire_sec, grace_time, ...).
  RouteAnswer logoutNotify(const nlohmann::json& disconnectReq);
  RouteAnswer runIperf(const std::string& query, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  Simulator& sim_;
  uint64_t session_;
};

// The packed VpnStats of an answer as JSON.
nlohmann::json decodeVpnStats(const std::string& body);

// The path of the client's request for out-of-tunnel speed-test access.
inline constexpr const char* kIperfRpfEntryPath = "/api_v1/create_iperf_rpf_entry";

// The PoP's answer naming the iperf3 server: external_port carries the port
// in network byte order read as a host number (5201 -> "20756").
nlohmann::json iperfRpfEntryAnswer(const std::string& externalIp, uint16_t port);
// Scripts that answer on the simulator (set_answer).
void installIperfRpfEntry(Simulator& sim, const std::string& externalIp, uint16_t port);

// `iperf3 -s` bound to an address, optionally inside a named network
// namespace (/run/netns/<name>); stopped when the object goes.
class IperfServer {
 public:
  IperfServer(const std::string& bindAddress, uint16_t port, const std::string& netns = "");
  ~IperfServer();
  IperfServer(const IperfServer&) = delete;
  IperfServer& operator=(const IperfServer&) = delete;
  uint16_t port() const { return port_; }
  const std::string& address() const { return addr_; }

 private:
  std::string addr_;
  uint16_t port_;
  int pid_ = -1;
};

}  // namespace zavo::servicesim
