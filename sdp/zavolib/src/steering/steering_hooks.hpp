// Steering records and interfaces shared by steering and the modules it
// consults before and while connecting: the candidate record, the address
// group it was taken from, the hooks of the PoP black list and the
// geolocation storage of the connection cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/zavo_utils.h"

namespace zavo::zavolib {

class SteeringLocation;

// The IPv4 addresses (network byte order) of one address group of a location.
class SteeringTarget {
 public:
  void initSingleIp(uint32_t ip) { ips.assign(1, ip); }
  bool contains(uint32_t ip) const;
  // Segment-file parsing (segment.cpp): an array of address texts.
  int parseTarget(const nlohmann::json& j);
  int readIpArray(const nlohmann::json& j);
  void log(int level) const;
  std::vector<uint32_t> ips;
};

// One candidate PoP address. Plain record: arrays of it are zero-filled when
// allocated and copied byte for byte.
struct steering_candidate {
  uint32_t ip;                         // network byte order
  const SteeringLocation* location;    // none for candidates made by the black list
  const SteeringTarget* target;        // the address group the ip was taken from
  int32_t distance_km;
  uint8_t foreign;
  uint8_t is_private;
  uint32_t status;
  uint32_t rtt;
  uint8_t probe_retry_count;
  uint32_t probe_rtt_per_retry[8];
  char pop_cc[3];
  char client_cc_by_pop[3];
  char pop_name[500];
  int32_t pop_status;
  int32_t pop_penalty;
  int32_t pop_extra[3];
  uint32_t pop_load;
  int32_t pop_load_penalty;
  uint32_t penalty;
  double weighted_penalty;
};

// The IPv4 addresses a candidate stands for: its target's group, or its own
// address when it has no target.
std::vector<uint32_t> candidateAddresses(const steering_candidate& c);

// Sleeps for the given milliseconds unless cancelled; true when it waited.
using WaitFunction = std::function<bool(uint64_t ms)>;

// Hooks that steering calls on the PoP black list, in this slot order.
class ISteeringCallbacks {
 public:
  virtual ~ISteeringCallbacks() = default;
  virtual void onAllocateCandidates(steering_candidate* candidates, uint32_t& count, uint32_t capacity) = 0;
  virtual void onBuildCandidates(steering_candidate* candidates, uint32_t& count, uint32_t capacity,
                                 bool& allBlackListed) = 0;
  virtual void onConnectToPop(const sockaddr_storage& pop, int error, const nat64_args& nat64) = 0;
  virtual void onConnectSteeringCandidate(const steering_candidate& candidate, const nat64_args& nat64,
                                          const WaitFunction& wait) = 0;
  virtual void onConnectStaticSteering(const sockaddr_storage& pop, const nat64_args& nat64,
                                       const WaitFunction& wait) = 0;
};

// Where steering keeps the geolocation of the current network. The record is
// the JSON form that GeoInfo writes ("country", "loc", "ip", ...).
class IGeoInfoStorage {
 public:
  virtual bool saveGeoInfo(const nlohmann::json& geoinfo) = 0;
  virtual std::optional<nlohmann::json> loadGeoInfo() = 0;
  virtual ~IGeoInfoStorage() = default;
};

}  // namespace zavo::zavolib
