#pragma once
// The PoPs' discovery DNS answers on the UDP front (443, 1337, 53): the
// address query (A records of the PoPs near the device, or "NOT_READY"), the
// country and PoP-name forms of it, and the status query (one TXT record:
// address, status, country, the device's country, RTT penalty, worker id,
// worker load penalty, worker load, PoP name, PoP load penalty). The worker in
// a status answer is the asker's source port modulo the PoP's worker count,
// the same mapping the DTLS server's cookie and the registration follow.
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/simulator.hpp>

namespace zavo::servicesim {

class Pop;

struct DiscoveryPop {
  std::string address;      // the PoP's client-facing IPv4 address
  std::string name;         // PoP name (the "#name" query)
  std::string country = "US";
  int status = 0;
  int penaltyMs = 0;
  int loadPenaltyMs = 0;
  int delayMs = 0;          // added to each DNS answer of this PoP
};

struct DiscoverySpec {
  std::string domain = "discovery.zavo.net";
  std::string addressLabel = "pops";
  std::string countryLabel = "cc";
  std::string statusLabel = "status";
  std::string nameLabel = "name";
  std::string deviceCountry = "US";  // the device's country as the PoPs see it
  int notReadyAnswers = 0;           // the first N address queries of each PoP get "NOT_READY"
  std::vector<DiscoveryPop> pops;

  // Keys: the members above in snake case; "pops": [{"address",...,"delay_ms"}].
  static DiscoverySpec fromJson(const nlohmann::json& j);
};

struct DiscoveryCounters {
  std::atomic<uint64_t> addressQueries{0}, statusQueries{0}, notReady{0}, unknown{0}, malformed{0};
};

// Answers of one PoP.
class DiscoveryResponder {
 public:
  DiscoveryResponder(std::shared_ptr<const DiscoverySpec> spec, std::string popAddress, int workers,
                     std::shared_ptr<DiscoveryCounters> counters);
  // The answer datagram, or empty (not a query we serve: dropped).
  Bytes answer(std::span<const uint8_t> query, const boost::asio::ip::udp::endpoint& from);

 private:
  std::shared_ptr<const DiscoverySpec> spec_;
  std::string address_;
  int workers_;
  int notReadyLeft_;
  std::shared_ptr<DiscoveryCounters> counters_;
};

// Plugs the discovery answers into every PoP the simulator starts whose
// address is listed in the DiscoverySpec. Returns the shared counters.
std::shared_ptr<DiscoveryCounters> attachDiscovery(SimulatorOptions& opts, DiscoverySpec spec);

}  // namespace zavo::servicesim
