#pragma once
// The PoPs' status answers that steering probes, configurable per UDP port:
// each PoP answers the status query (one TXT record: address, status,
// country, the device's country, penalty, worker, 0, 0, name, load penalty)
// on each listed port with that port's penalties and delay, or stays silent
// on it. Ports not listed keep whatever answers they had.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/simulator.hpp>

namespace zavo::servicesim {

struct SteeringPortAnswer {
  bool answer = true;  // false: the port stays silent
  int penaltyMs = 0;
  int loadPenaltyMs = 0;
  int delayMs = 0;
};

struct SteeringStatusPop {
  std::string address;
  std::string name;
  std::string country = "US";
  int status = 0;
  std::map<uint16_t, SteeringPortAnswer> ports;  // e.g. 443 and 1337
};

struct SteeringStatusSpec {
  std::string domain = "discovery.zavo.net";
  std::string statusLabel = "status";
  std::string deviceCountry = "US";  // the client's country as the PoPs see it
  std::vector<SteeringStatusPop> pops;

  // {"domain", "status_label", "device_country", "pops": [{"address", "name",
  //  "country", "status", "ports": {"443": {"answer", "penalty_ms",
  //  "load_penalty_ms", "delay_ms"}}}]}
  static SteeringStatusSpec fromJson(const nlohmann::json& j);
};

struct SteeringStatusCounters {
  std::atomic<uint64_t> answered{0}, silent{0}, ignored{0};
};

// The answer to one datagram on one port of one PoP (empty: none).
Bytes steeringStatusAnswer(const SteeringStatusSpec& spec, const SteeringStatusPop& pop, uint16_t port,
                           std::span<const uint8_t> query, const boost::asio::ip::udp::endpoint& from, int workers,
                           SteeringStatusCounters& counters);

// Installs these answers on every PoP the simulator starts with these options.
std::shared_ptr<SteeringStatusCounters> attachSteeringStatus(SimulatorOptions& opts, SteeringStatusSpec spec);

}  // namespace zavo::servicesim
