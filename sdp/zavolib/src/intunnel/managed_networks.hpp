// Managed-network detection: the service pushes checks (resolve a name to an
// expected address, ping an address or host, reach an HTTPS URL) that
// recognise the company's own networks. The manager keeps the current check
// list, runs every check in parallel on request, says whether the network is
// trusted for always-on, and keeps a report of the passed check ids that the
// worker sends to the PoP over the TDT. Log module "trstnw".
//
// Each check runs on a detached thread. A legacy run returns at its first
// passed check while the others keep running, so the threads hold shared
// ownership of everything they touch (run state, manager state, DNS client,
// platform services): the manager, its host and the context may all go while
// a check is still out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/platform_services.hpp"

struct context;

extern "C" {
// Arguments of one detection, given by the caller (may be absent).
typedef struct managed_networks_query_args {
  uint32_t source_ip;       // IPv4 of the interface to test from, network order; 0: system's choice
  const char* dns_servers;  // comma-separated addresses; NULL or "": the system's resolvers
} managed_networks_query_args_t;
}

namespace zavo::zavolib {

inline constexpr int kManagedNetworksUnchanged = 99999;

struct DetectNetworksCheck {
  enum Type : int32_t { kHttps = 1, kDns = 2, kPing = 3 };
  uint64_t id = 0;
  int32_t type = 0;
  std::string target;  // URL (https) or host name (dns, ping by host)
  uint32_t ip = 0;     // host order: expected address (dns) or the address to ping (0: ping target)

  bool operator==(const DetectNetworksCheck& o) const {
    return id == o.id && type == o.type && ip == o.ip && target == o.target;
  }
  // One check object of the current format; 0 or ERR_ARG.
  static int parse(const std::string& json, DetectNetworksCheck& out);
};

struct DetectNetworksConfig {
  uint64_t revision = 0;
  std::vector<DetectNetworksCheck> checks;
  bool use_for_always_on = false;
  bool is_legacy = false;

  // Current format, or the legacy one when the text has no "revision". 0,
  // ERR_ARG, or kManagedNetworksUnchanged when the revision is currentRevision.
  static int parse(const std::string& text, std::optional<uint64_t> currentRevision, DetectNetworksConfig& out);
  static int parseLegacyConfig(const std::string& text, DetectNetworksConfig& out);
};

// Never equal to an absent configuration; current-format configurations
// compare revision and number of checks only, legacy ones every check in order.
bool configsEqual(const DetectNetworksConfig* a, const DetectNetworksConfig* b);

// Resolves IPv4 names for the checks. Holds only its settings: every query
// gets a resolver channel of its own, because parallel checks must neither
// share one c-ares channel nor see each other's server lists.
class ManagedNetworksDns {
 public:
  ManagedNetworksDns(bool allowSearchDomains, int timeoutMs, int tries)
      : search_(allowSearchDomains), timeoutMs_(timeoutMs), tries_(tries) {}
  // 0 with the IPv4 answers (network order) in order, else a library error.
  // dnsServers empty: the system's resolvers; sourceIp in network order or 0.
  int queryA(const std::string& dnsServers, uint32_t sourceIp, const std::string& host, std::vector<uint32_t>& out) const;

 private:
  bool search_;
  int timeoutMs_;
  int tries_;
};

struct DetectedNetworksCore;  // shared with the check threads and the contexts that hold the detector

class DetectedNetworksManager {
 public:
  struct QueryArgs {
    uint32_t source_ip = 0;
    std::string dns_servers;
    int https_attempts = 1;
  };
  using Core = DetectedNetworksCore;

  // platform: the default services (the library's own when absent).
  explicit DetectedNetworksManager(std::shared_ptr<IPlatformServicesAPI> platform = nullptr);
  ~DetectedNetworksManager();
  DetectedNetworksManager(const DetectedNetworksManager&) = delete;
  DetectedNetworksManager& operator=(const DetectedNetworksManager&) = delete;

  int updateConfiguration(const std::string& text, bool& changed);
  // platform: services for this run; the manager's default when absent.
  int detectNetworks(const managed_networks_query_args_t* query, std::shared_ptr<IPlatformServicesAPI> platform,
                     bool& trusted, bool& hasReport);
  // With the context's platform services (none when ctx is absent).
  int detectNetworks(const managed_networks_query_args_t* query, context* ctx, bool& trusted, bool& hasReport);
  // Worker thread: posts the current report to the PoP over the TDT.
  void tdtSendResults(context* ctx);

  std::shared_ptr<const DetectNetworksConfig> currentConfig() const;
  uint64_t lastReportRevision() const;
  std::vector<uint64_t> lastDetectedIds() const;
  std::vector<uint8_t> reportBytes() const;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zavo::zavolib

extern "C" {
// Stores the detector in the context (shared: the host may destroy its
// manager while the context still holds it). NULL clears it.
void zavo_set_managed_networks_detector(struct context* ctx, zavo::zavolib::DetectedNetworksManager* detector);
// Asks the worker to send the detector's current report.
void zavo_notify_send_detected_networks(struct context* ctx);
// Worker thread, on that message: the detector sends its report.
void managed_networks_tdt_send_results(struct context* ctx);
// POST /api_v1/detected_networks_report.pb over the TDT (worker thread); the
// request id, or 0 when nothing was sent.
uint64_t tdt_create_detected_networks_report(struct context* ctx, const uint8_t* bytes, size_t len);
}
