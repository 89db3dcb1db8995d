// Steering: choosing and connecting the PoP when the host drives connections
// itself. One Steering object serves one connection attempt (or one run of
// the stand-alone PoP selection): it gathers the segment, the geolocation and
// the country limitations, builds the ranked candidate list, probes every
// candidate with one TXT status query, re-orders the list by measured
// penalty, and connects the best candidates in batches (DTLS over UDP first,
// TLS over TCP as fallback). Log module "steering".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "steering/country_limitations.hpp"
#include "zavolib/formation.h"
#include "steering/geoinfo.hpp"
#include "steering/segment.hpp"
#include "steering/steering_hooks.hpp"
#include "steering/steering_interfaces.hpp"
#include "channel/zavo_ssl.hpp"  // ICancellation
#include "base/zavo_utils.h"

namespace zavo::zavolib {

// Probe statuses of a candidate.
enum steering_candidate_status : uint32_t {
  STEERING_CANDIDATE_PENDING = 0,
  STEERING_CANDIDATE_OK = 1,
  STEERING_CANDIDATE_ERROR = 2,
  STEERING_CANDIDATE_MALFORMED = 3,
  STEERING_CANDIDATE_TOO_DISTANT = 4,
  STEERING_CANDIDATE_BAD_POP_SERVICE_STATUS = 5,
};
const char* steering_candidate_status_str(uint32_t status);

inline constexpr uint32_t kSteeringNoPenalty = 0xFFFFFFFFu;
inline constexpr uint32_t kSteeringNoUserId = 0xFFFFFFFFu;

// The locations tried, in order, when the client's location is unknown.
extern const char* const kSteeringHardcodedLocations[12];

// Zero-filled candidate array (false when the allocation failed).
bool steering_allocate_candidates(uint32_t count, std::unique_ptr<steering_candidate[]>& out);

// What the candidate builder is given.
struct steering_candidates_args {
  GeoInfo geo;  // a copy; not valid: the hard-coded location list is used
  const LocationRestrictions* limitations = nullptr;
  uint32_t user_rotation = 0;
  uint32_t device_rotation = 0;
  uint32_t candidates_per_location = 0;
};

class SteeringReport;

// Builds at most `capacity` candidates from the segment (0, ERR_UNKNOWN or ERR_INTERNAL).
// Steering's functions return library codes as positive numbers (0: success),
// like the segment, geolocation and limitations loads they call.
int steering_build_candidates(const SteeringSegment& segment, const steering_candidates_args& args,
                              uint32_t capacity, steering_candidate* candidates, uint32_t* built,
                              SteeringReport* report = nullptr);

// ---------------------------------------------------------------- probing

struct steering_probe_args {
  uint16_t port = 0;  // network order
  bool skip_sort = false;
  uint16_t max_rtt_ms = 1000;
  uint16_t query_timeout_sec = 3;
  uint32_t fixed_rtt = 0;
  uint32_t country_prioritise_max_rtt = 0;
  uint32_t country_preferred_max_rtt_diff = 0;
  double distance_weight = 0;  // 0.0 .. 1.0
  uint32_t penalty_ms_to_distance_km = 0;
  bool check_pop_geo_response = false;
  uint8_t probe_retries = 3;
  std::optional<sockaddr_storage> source;
};

// Distance weight fraction from the 0..100 setting (clamped).
double steering_distance_weight(int weight0to100);

// Fills `weighted_penalty` of every candidate.
void steering_compute_weighted_penalties(steering_candidate* candidates, uint32_t count, double weight,
                                         uint32_t penaltyMsToKm);

// Orders probed candidates. Same-country and foreign candidates are each
// ranked on their own (same country: private first, then weighted penalty;
// foreign: weighted penalty), then merged: at each step the same-country
// head goes first when it is private, below the prioritise RTT, cheaper than
// the foreign head, or within the preferred difference of it; otherwise the
// smaller weighted penalty wins. Unlike a sort with that pairwise rule (which
// is not transitive), this is a well-defined order; ties keep list order.
void steering_sort_candidates(steering_candidate* candidates, uint32_t count, uint32_t prioritiseMaxRtt,
                              uint32_t preferredMaxRttDiff);

// Penalty of an accepted answer (0 floor; status other than ok: no penalty).
uint32_t steering_candidate_penalty(const steering_candidate& c, uint32_t rtt);

// Parses a status answer into the candidate's answer fields; false when a
// field is missing. `popAddress` receives the PoP's address text.
bool steering_parse_status_answer(const char* text, size_t len, steering_candidate& c, std::string& popAddress);

// The name the candidates are asked for.
std::string steering_probe_query_name();

// ----------------------------------------------------------------- report

// The steering report of one run: the candidates before and after probing
// and the locations the country limitations excluded, written as JSON for
// tests and support. Each Steering object owns its own report, so a
// selection run and a connect never share one.
class SteeringReport {
 public:
  static constexpr size_t kMaxCandidates = 100;
  static constexpr size_t kMaxProhibited = 200;
  struct Entry {
    std::string ip, name;
    uint32_t penalty = 0;
  };

  void init();
  bool isCollecting() const { return collecting_; }
  void addProhibitedLocation(const std::string& name);
  void setCandidatesPreProbing(const steering_candidate* c, uint32_t count);
  void setCandidatesPostProbing(const steering_candidate* c, uint32_t count);
  // Writes the file and stops collecting (also after a failure): 0 or -1.
  int write(const std::string& path);
  std::string toJsonText() const;

  const std::vector<Entry>& preProbing() const { return pre_; }
  const std::vector<Entry>& postProbing() const { return post_; }
  const std::vector<std::string>& prohibited() const { return prohibited_; }

 private:
  void setCandidates(const steering_candidate* c, uint32_t count, std::vector<Entry>& list);
  bool collecting_ = false;
  std::vector<Entry> pre_, post_;
  std::vector<std::string> prohibited_;
};

// --------------------------------------------------------------- settings

// The steering settings of a context or of the stand-alone selection.
// Texts stay valid while the settings object lives.
class ISteeringSettings {
 public:
  virtual ~ISteeringSettings() = default;
  virtual formation_t formation() const = 0;
  virtual const char* workFolder() const = 0;
  virtual const char* webpageCaCertPath() const = 0;  // may be null
  virtual bool allowTcpConnection() const = 0;
  virtual bool forceTcpConnection() const = 0;
  virtual void getUserAgent(char* buf, size_t size) const = 0;
  virtual uint32_t segmentId() const = 0;
  virtual const char* segmentUuid() const = 0;
  virtual const char* segmentUrl() const = 0;
  virtual const char* geoinfoUrl() const = 0;
  virtual const char* countryLimitationsUrl() const = 0;
  virtual bool forceSegmentUpdate() const = 0;
  virtual uint32_t segmentUpdateIntervalMinutes() const = 0;
  virtual uint32_t geoinfoUpdateIntervalMinutes(bool adaptive) const = 0;
  virtual uint32_t countryLimitationsUpdateIntervalMinutes() const = 0;
  virtual uint32_t fixedRtt() const = 0;
  virtual uint32_t countryPrioritiseMaxRtt() const = 0;
  virtual uint32_t countryPreferredMaxRttDiff() const = 0;
  virtual uint32_t candidatesPerLocation() const = 0;
  virtual uint32_t numCandidates() const = 0;
  virtual uint32_t numCandidatesUSA() const = 0;
  virtual int8_t distanceWeight0to100() const = 0;
  virtual uint32_t penaltyMsToDistanceKm() const = 0;
  virtual bool enableExternalGeoinfoServer() const = 0;
  virtual bool checkPopGeoResponse() const = 0;
  virtual uint8_t probeRetries() const = 0;
  virtual uint8_t udpCandidatesBeforeTcpFallback() const = 0;
  virtual uint32_t reconnectDistanceKm() const = 0;
  virtual uint64_t getDeviceId() const = 0;
  virtual uint32_t connectionType() const = 0;
  virtual bool testOnly() const = 0;
  virtual const char* reportPath() const = 0;
  virtual nat64_args* getNat64ArgsPtr() const = 0;
  virtual std::set<std::string> getUseAltDtlsPortAsPrimaryCountries() const = 0;
  virtual bool isSaPopSelectionFlow() const = 0;
};

class ISteeringRuntimeArgs {
 public:
  virtual ~ISteeringRuntimeArgs() = default;
  virtual uint32_t accountId() const = 0;
  virtual std::optional<uint32_t> userId() const = 0;
  virtual uint16_t primaryPort() const = 0;    // host order; 0 = unset
  virtual uint16_t secondaryPort() const = 0;  // host order; 0 = unset
  virtual std::optional<sockaddr_storage> localAddress() const = 0;
};

class IPhaseReport {
 public:
  virtual ~IPhaseReport() = default;
  virtual void onPhaseBegin(const char* phase) = 0;
  virtual void onPhaseEnd() = 0;
};

// Ports of an attempt (host order): primary = given or 443; secondary = given
// secondary, else 443 when a primary other than 443 was given, else 1337.
void steering_ports(uint16_t givenPrimary, uint16_t givenSecondary, uint16_t* primary, uint16_t* secondary);

// Every parameter of a steering run, read once.
struct SteeringConfig {
  uint32_t segmentId = 0;
  std::string segmentUuid, segmentUrl, geoinfoUrl, countryLimitationsUrl;
  formation_t formation = FORMATION_PRODUCTION;
  std::string userAgent;
  uint32_t accountId = 0;
  uint32_t userId = kSteeringNoUserId;
  bool forceSegmentUpdate = false;
  uint32_t segmentUpdateIntervalMinutes = 0, geoinfoUpdateIntervalMinutes = 0,
           countryLimitationsUpdateIntervalMinutes = 0;
  uint32_t countryPrioritiseMaxRtt = 0, countryPreferredMaxRttDiff = 0, fixedRtt = 0;
  int8_t distanceWeight0to100 = 0;
  uint32_t penaltyMsToDistanceKm = 0;
  std::string workFolder;
  std::string caPath;
  uint32_t candidatesPerLocation = 2, numCandidates = 10, numCandidatesUSA = 0;
  uint8_t udpCandidatesBeforeTcpFallback = 0;
  bool allowTcp = true, forceTcp = false;
  bool enableExternalGeoinfoServer = false, checkPopGeoResponse = false;
  uint8_t probeRetries = 3;
  uint32_t reconnectDistanceKm = 0;
  uint64_t deviceId = 0;
  uint32_t connectionType = 0;
  bool testOnly = false;
  std::string reportPath;
  nat64_args* nat64 = nullptr;  // required
  std::set<std::string> altPortCountries;
  std::optional<sockaddr_storage> probeSource;
  bool saPopSelectionFlow = false;
  uint16_t primaryPort = 443, secondaryPort = 1337;  // host order

  static SteeringConfig fromSettings(const ISteeringSettings& s, const ISteeringRuntimeArgs* runtime);
};

// ---------------------------------------------------------------- connect

// The tunnel information of a connected (or previous) tunnel.
struct steering_tunnel_info {
  bool valid = false;
  sockaddr_storage ip_sa{};  // PoP address with port
  int transport_layer = SSL_TRANSPORT_UDP;
  int32_t worker_id = -1;
  char country_code[3] = {};
  bool is_private_pop = false;
  bool is_office_mode = false;
  formation_t formation = FORMATION_PRODUCTION;
};

// What steering fills for one transport connect.
struct steering_transport_args {
  int attempts = 3;
  bool skip_dead = true;
  int handshake_timeout = 0;
  std::string server_name;
  uint16_t primary_port = 0, secondary_port = 0;  // host order
  int transport = SSL_TRANSPORT_UDP;
  sockaddr_storage pop{};
  uint32_t pop_ipv4 = 0;  // network order
  uint16_t local_port = 0;
};

// The transport connect (secure channel to one PoP, with the port fallback
// inside) and the worker search, as steering sees them.
class ISteeringTransport {
 public:
  virtual ~ISteeringTransport() = default;
  // 0, or a negative library code. `pop` carries no port: the transport
  // tries the primary then the secondary port.
  virtual int tunnelConnect(const steering_transport_args& args, steering_tunnel_info& out) = 0;
  // 0 and *port, or a negative code.
  virtual int searchWorker(const sockaddr_storage& pop, int32_t worker, uint16_t* port) = 0;
  virtual void cleanup() = 0;
};

// Finds a local UDP port whose datagrams the PoP (at `portNet`) hands to
// `worker`: 30 worker probes from random ports, the least loaded answer of
// that worker wins. 0 and *localPortNet (network order),
// ERR_FRMT_FAILED_PUNCHING_WORKER_ID, or the probe's positive error.
int tunnel_search_worker(const sockaddr_storage& pop, uint16_t portNet, int32_t worker, uint16_t* localPortNet);

// What the connect reports to the host (all optional).
struct SteeringConnectHooks {
  std::function<void(int phase)> onConnecting;
  std::function<void(int err)> onConnectFail;
  std::function<bool()> userInterrupted;
  std::function<bool(uint64_t ms)> cancellableWait;  // unset: waits are refused
  // The connected candidate, its index and the candidate count.
  std::function<void(const steering_candidate&, uint32_t index, uint32_t total)> stashConnectedCandidate;
  std::function<void(uint32_t rttMs)> updateRtt;
  std::function<void(bool tcp)> setTcpMode;
  std::function<void(uint64_t ms)> addProbingDuration;
};

class Steering {
 public:
  Steering(SteeringConfig config, ISteeringTelemetry* telemetry = nullptr);
  Steering(const Steering&) = delete;
  Steering& operator=(const Steering&) = delete;

  void setStopRequestPtr(const ICancellation* stop);
  void setCallbacks(ISteeringCallbacks* cbs) { callbacks_ = cbs; }
  void setPhaseReport(IPhaseReport* r) { phases_ = r; }
  void setSleeper(ICancellableSleep* s) { sleeper_ = s; }
  void setAbortOnInterruptedSleep(bool v) { abortOnInterruptedSleep_ = v; }
  void setMaxCandidatesPerSweep(uint32_t n) { maxCandidatesPerSweep_ = n; }
  void setStaticConnectInfo(const steering_tunnel_info* info) { staticInfo_ = info; }
  void setReconnectInfo(const steering_tunnel_info* info) { reconnectInfo_ = info; }
  void setGeoInfoStorage(IGeoInfoStorage* s) { geoStorage_ = s; }
  void setConnectedPop(std::string name, std::string ip) {
    connectedPopName_ = std::move(name);
    connectedPopIp_ = std::move(ip);
  }
  // Tests and hosts may fix the rotation seeds' source.
  void setRandom(std::function<uint32_t()> r) { random_ = std::move(r); }
  void setGeoRetryDelay(uint32_t (*d)()) { geoRetryDelay_ = d; }
  // Receives the probing duration of each probing run (ms).
  void setProbingDurationSink(std::function<void(uint64_t ms)> f) { onProbingDuration_ = std::move(f); }

  int connect(ISteeringTransport& transport, const SteeringConnectHooks& hooks, steering_tunnel_info& out);

  // Everything up to the ranked list. `geo` is in/out.
  int getRequiredInfoAndCandidates(SteeringSegment& segment, GeoInfo& geo,
                                   std::unique_ptr<LocationRestrictions>& limitations, bool& probed,
                                   uint32_t& count, std::unique_ptr<steering_candidate[]>& candidates);
  int getRequiredInfo(SteeringSegment& segment, GeoInfo& geo, std::unique_ptr<LocationRestrictions>& limitations);
  int getCandidates(const SteeringSegment& segment, GeoInfo& geo, uint32_t count,
                    const LocationRestrictions* limitations, bool& probed, uint32_t& built,
                    std::unique_ptr<steering_candidate[]>& candidates);
  uint32_t getNumCandidates(const GeoInfo* geo) const;

  int performProbing(const char* clientCc, uint32_t count, steering_candidate* candidates,
                     const SteeringSegment* segment, bool& probed);
  int probeCandidates(const steering_probe_args& args, const char* clientCc, uint32_t count,
                      steering_candidate* candidates, bool& useIpv6, const SteeringSegment* segment);
  void geoinfoUpdateFromPopCcReply(const SteeringSegment* segment, uint32_t count,
                                   const steering_candidate* candidates);

  int connectCandidates(ISteeringTransport& transport, const SteeringConnectHooks& hooks, bool probed,
                        uint32_t count, steering_candidate* candidates, steering_tunnel_info& out);
  int staticConnect(ISteeringTransport& transport, const SteeringConnectHooks& hooks, steering_tunnel_info& out);
  int tunnelConnectWithIpv4(ISteeringTransport& transport, steering_transport_args& args, const char* caller,
                            steering_tunnel_info& out);

  bool cancellableSleep(uint32_t seconds);
  void log(int level) const;

  const SteeringConfig& config() const { return cfg_; }
  SteeringReport& report() { return report_; }
  bool geoRetryDone() const { return geoRetryDone_; }
  uint16_t primaryPort() const { return cfg_.primaryPort; }
  uint16_t secondaryPort() const { return cfg_.secondaryPort; }

 private:
  int connectBest(ISteeringTransport& transport, steering_transport_args& args, uint32_t start, uint32_t end,
                  steering_candidate* candidates, uint32_t* index, steering_tunnel_info& out);
  int connectToCandidate(ISteeringTransport& transport, const SteeringConnectHooks& hooks,
                         steering_transport_args& args, const sockaddr_storage& addr, int32_t worker,
                         bool tcpFallback, steering_tunnel_info& out);
  void sendCandidatesReport(const GeoInfo& geo, uint32_t requested, const steering_candidate* c, uint32_t count);
  void phaseBegin(const char* name);
  void phaseEnd();
  uint32_t randomValue();

  SteeringConfig cfg_;
  ISteeringTelemetry* telemetry_;
  const ICancellation* stop_;
  ISteeringCallbacks* callbacks_ = nullptr;
  IPhaseReport* phases_ = nullptr;
  ICancellableSleep* sleeper_ = nullptr;
  IGeoInfoStorage* geoStorage_ = nullptr;
  bool abortOnInterruptedSleep_ = false;
  uint32_t maxCandidatesPerSweep_ = 0;
  const steering_tunnel_info* staticInfo_ = nullptr;
  const steering_tunnel_info* reconnectInfo_ = nullptr;
  bool geoRetryDone_ = false;
  bool geoCorrected_ = false;  // the geolocation was corrected from PoP answers
  GeoInfo* probeGeo_ = nullptr;  // the run's geolocation while probing
  std::string connectedPopName_, connectedPopIp_;
  std::function<uint32_t()> random_;
  std::function<void(uint64_t)> onProbingDuration_;
  uint32_t (*geoRetryDelay_)() = nullptr;
  SteeringReport report_;
};

// The telemetry record of a candidate list (sent through ISteeringTelemetry).
struct SteeringCandidatesReport {
  uint32_t segmentId = 0;
  std::string countryCode;
  double latitude = 0, longitude = 0;
  uint32_t candidatesPerLocation = 0, numCandidates = 0, countryPrioritiseMaxRtt = 0,
           countryPreferredMaxRttDiff = 0, penaltyMsToDistanceKm = 0;
  int32_t distanceWeight0to100 = 0;
  bool isSaPopSelectionFlow = false;
  struct Pop {
    std::string address, name, countryCode;
    uint32_t rtt = 0, locationBonus = 0, finalPenalty = 0;
    int32_t popPenalty = 0, popLoadPenalty = 0, popStatus = 0;
    double weightedPenalty = 0;
    bool isPrivate = false;
    uint32_t probeRetryCount = 0;
    std::vector<uint32_t> probeRttPerRetry;
  };
  std::vector<Pop> finalPops;
  bool hasPrivatePops = false;
  std::string connectedPopName, connectedPopIp;
};

}  // namespace zavo::zavolib
