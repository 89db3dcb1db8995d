// The stand-alone PoP selection: while a steered tunnel is up, a worker
// thread re-runs PoP selection (segment, geolocation, limitations,
// candidates and probing) at an interval without touching the tunnel, and
// keeps the last ten results in a process-wide history served as the page
// "zavolib/steering/samples.json". Log module "steering".
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "steering/steering.hpp"
#include "base/zavo_settings.hpp"

namespace zavo::zavolib {

enum PopSelectionResult : uint32_t {
  POP_SELECTION_SKIPPED = 0,
  POP_SELECTION_CANCELLED = 1,
  POP_SELECTION_SUCCESS = 2,
  POP_SELECTION_FAILURE = 3,
};
const char* popSelectionResultStr(uint32_t r);

// The last ten selection samples. One writer (the worker) pushes; readers
// (the page) take shared references to the published samples under a lock
// held only for that copy, so a sample a reader holds stays valid however
// long it reads and neither side waits on the other's work.
class SAPopSelectionSampleHistory {
 public:
  static constexpr size_t kCapacity = 10;
  struct Candidate {
    std::string name, country;
    uint32_t ip = 0;  // network order
    uint32_t rtt = 0, penalty = 0;
    double weightedPenalty = 0;
    int32_t popStatus = 0, popPenalty = 0, popLoadPenalty = 0;
    uint32_t popLoad = 0, probeStatus = 0;
  };
  struct Sample {
    uint64_t run = 0;
    uint64_t timestamp = 0;  // ms since the epoch
    uint64_t duration = 0;   // ms
    uint32_t result = POP_SELECTION_SKIPPED;
    uint32_t errorCode = 0;
    bool probeSuccess = false;
    std::string geoCountry;
    std::vector<Candidate> candidates;
  };

  void push(std::unique_ptr<Sample> sample);
  static Candidate makeCandidate(const steering_candidate& c);
  void jsonPrint(nlohmann::ordered_json& out) const;

 private:
  mutable std::mutex mu_;
  std::array<std::shared_ptr<const Sample>, kCapacity> slots_;  // under mu_
  uint64_t count_ = 0;                                          // under mu_
};

SAPopSelectionSampleHistory& saPopSelectionSampleHistory();

// The steering settings of the stand-alone selection: a copy of the
// account's persisted settings.
class SAPopSelectionSettings final : public ISteeringSettings {
 public:
  SAPopSelectionSettings(uint64_t deviceId, std::string workFolder, std::string clientVersion, formation_t formation);
  void loadAccountSettings(uint32_t accountId);
  void setAllowTcpConnection(bool v) { allowTcp_ = v; }
  void setForceTcpConnection(bool v) { forceTcp_ = v; }

  formation_t formation() const override { return formation_; }
  const char* workFolder() const override { return workFolder_.c_str(); }
  const char* webpageCaCertPath() const override { return nullptr; }
  bool allowTcpConnection() const override { return allowTcp_; }
  bool forceTcpConnection() const override { return forceTcp_; }
  void getUserAgent(char* buf, size_t size) const override;
  uint32_t segmentId() const override { return u32("segment_id"); }
  const char* segmentUuid() const override { return segmentUuid_.c_str(); }
  const char* segmentUrl() const override { return segmentUrl_.c_str(); }
  const char* geoinfoUrl() const override { return geoinfoUrl_.c_str(); }
  const char* countryLimitationsUrl() const override { return limitationsUrl_.c_str(); }
  bool forceSegmentUpdate() const override { return u32("steering_update_segment") != 0; }
  uint32_t segmentUpdateIntervalMinutes() const override { return u32("steering_segment_update_interval_minutes"); }
  uint32_t geoinfoUpdateIntervalMinutes(bool) const override { return u32("steering_geoinfo_update_interval_minutes"); }
  uint32_t countryLimitationsUpdateIntervalMinutes() const override {
    return u32("steering_country_limitations_update_interval_minutes");
  }
  uint32_t fixedRtt() const override { return u32("steering_fixed_rtt"); }
  uint32_t countryPrioritiseMaxRtt() const override { return u32("steering_country_prioritise_max_rtt"); }
  uint32_t countryPreferredMaxRttDiff() const override { return u32("steering_country_preferred_max_rtt_diff"); }
  uint32_t candidatesPerLocation() const override { return u32("steering_candidates_per_location"); }
  uint32_t numCandidates() const override { return u32("steering_n_candidates"); }
  uint32_t numCandidatesUSA() const override { return u32("steering_n_candidates_usa"); }
  int8_t distanceWeight0to100() const override {
    return static_cast<int8_t>(static_cast<uint8_t>(u32("steering_distance_weight_0_to_100")));
  }
  uint32_t penaltyMsToDistanceKm() const override { return u32("steering_penalty_ms_to_distance_km"); }
  bool enableExternalGeoinfoServer() const override { return u32("steering_enable_external_geoinfo_server") != 0; }
  bool checkPopGeoResponse() const override { return u32("steering_check_pop_geo_response") != 0; }
  uint8_t probeRetries() const override { return static_cast<uint8_t>(u32("steering_probe_retries")); }
  uint8_t udpCandidatesBeforeTcpFallback() const override {
    return static_cast<uint8_t>(u32("steering_udp_candidates_before_tcp_fallback"));
  }
  uint32_t reconnectDistanceKm() const override { return u32("steering_reconnect_distance_km"); }
  uint64_t getDeviceId() const override { return deviceId_; }
  uint32_t connectionType() const override { return 0; }
  bool testOnly() const override { return u32("steering_test_only") != 0; }
  const char* reportPath() const override { return reportPath_.c_str(); }
  nat64_args* getNat64ArgsPtr() const override { return nat64_.get(); }
  std::set<std::string> getUseAltDtlsPortAsPrimaryCountries() const override { return {}; }
  bool isSaPopSelectionFlow() const override { return true; }

 private:
  uint32_t u32(const char* key) const { return static_cast<uint32_t>(settings_.number(key)); }
  uint64_t deviceId_;
  std::string workFolder_, clientVersion_;
  formation_t formation_;
  ZavoSettings settings_;
  std::string segmentUuid_, segmentUrl_, geoinfoUrl_, limitationsUrl_, reportPath_;
  bool allowTcp_ = true, forceTcp_ = false;
  std::unique_ptr<nat64_args> nat64_;
};

class SAPopSelectionRuntimeArgs final : public ISteeringRuntimeArgs {
 public:
  SAPopSelectionRuntimeArgs(uint32_t account, std::optional<uint32_t> user, std::optional<sockaddr_storage> local,
                            uint16_t destPort);
  uint32_t accountId() const override { return account_; }
  std::optional<uint32_t> userId() const override { return user_; }
  uint16_t primaryPort() const override { return primary_; }
  uint16_t secondaryPort() const override { return secondary_; }
  std::optional<sockaddr_storage> localAddress() const override { return local_; }

 private:
  uint32_t account_;
  std::optional<uint32_t> user_;
  std::optional<sockaddr_storage> local_;
  uint16_t primary_, secondary_;
};

// The worker thread of one selection.
class SAPopSelectionWorker final : public ICancellableSleep, public ICancellation {
 public:
  SAPopSelectionWorker(std::shared_ptr<SAPopSelectionSettings> settings,
                       std::shared_ptr<SAPopSelectionRuntimeArgs> runtime, std::string connectedPopName,
                       std::string connectedPopIp, SAPopSelectionSampleHistory& history);
  ~SAPopSelectionWorker() override;

  bool start();
  void stop();
  void setIntervalFromConfig(int64_t minutes);
  int64_t intervalMinutes() const { return interval_.load(); }
  void reconcileRunGate(bool enabled);
  bool cancellableSleep(uint32_t seconds) override;
  bool cancellableWait(uint64_t ms);
  bool isCancelled() const override { return stop_.load(); }
  bool isStopRequested() const { return stop_.load(); }
  PopSelectionResult executePopSelection();

  // Tests: the geolocation retry pause.
  void setGeoRetryDelay(uint32_t (*d)()) { geoRetryDelay_ = d; }

 private:
  void run();
  void record(std::unique_ptr<SAPopSelectionSampleHistory::Sample> s, PopSelectionResult r, int code,
              std::chrono::steady_clock::time_point start);

  std::shared_ptr<SAPopSelectionSettings> settings_;
  std::shared_ptr<SAPopSelectionRuntimeArgs> runtime_;
  std::string connectedPopName_, connectedPopIp_;
  SAPopSelectionSampleHistory& history_;
  std::atomic<bool> stop_{false};
  bool gate_ = false;        // under mu_
  uint64_t gateChanges_ = 0;  // under mu_
  std::atomic<int64_t> interval_{5};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  uint32_t (*geoRetryDelay_)() = nullptr;
};

// One selection: its worker, running while the gate is open.
class SAPopSelection {
 public:
  // None when the worker cannot be built or started.
  static std::unique_ptr<SAPopSelection> create(context* ctx, int64_t intervalMinutes);
  explicit SAPopSelection(std::unique_ptr<SAPopSelectionWorker> w) : worker_(std::move(w)) {}
  ~SAPopSelection();
  void applyConfiguration(bool enabled, int64_t intervalMinutes);
  SAPopSelectionWorker& worker() { return *worker_; }

 private:
  std::unique_ptr<SAPopSelectionWorker> worker_;
};

// What a selection needs of the connect argument of the steered tunnel.
struct SaPopSelectionConnectParams {
  uint32_t accountId = 0;
  std::optional<uint32_t> userId;
  uint16_t destPort = 0;
};
SaPopSelectionConnectParams makeSAPopSelectionConnectParams(const connect_arg& arg);

// The worker for the context's current steered tunnel (none without a
// connect snapshot or a work folder).
std::unique_ptr<SAPopSelectionWorker> createSAPopSelectionWorker(context* ctx);

// Context hooks: configuration applied (only in STATE_AUTHENTICATED), the
// tunnel authenticated, the tunnel loop ended, tunnel creation failed or the
// session ended.
void applySaPopSelectionConfiguration(context* ctx, bool enabled, int64_t intervalMinutes);
void onSaPopSelectionTunnelAuthenticated(context* ctx);
void destroySaPopSelection(context* ctx);
void clearSaPopSelectionSession(context* ctx);

}  // namespace zavo::zavolib
