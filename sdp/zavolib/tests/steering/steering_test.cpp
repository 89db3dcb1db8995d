// Steering: candidate building, weighted penalties and the probed order, the
// status answers of PoPs on loopback (one UDP answerer per PoP address), the
// port and country fallbacks, the batches of the steered connect and the
// steering report.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zavo/paths/test_root.hpp>

#include "client_notifications.pb.h"
#include "support/dns_fake.hpp"
#include "support/fake_telemetry_clock.hpp"
#include "steering/connection_cache.hpp"
#include "steering/country_limitations.hpp"
#include "steering/geoinfo.hpp"
#include "intunnel/http_pages.hpp"
#include "telemetry/legacy_telemetry.h"
#include "steering/sa_pop_selection.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"
#include "zavolib/zavo_steering.h"
#include "base/zavo_settings.hpp"
#include "steering/segment.hpp"
#include "steering/steering.hpp"
#include "steering/steering_telemetry.hpp"
#include "telemetry/telemetry_mgr.hpp"
#include "zavolib/zavo_errors.h"

namespace fs = std::filesystem;
using namespace zavo::zavolib;
using nlohmann::json;

namespace {

std::string ipText(uint32_t n) {
  char b[INET_ADDRSTRLEN];
  in_addr a{n};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}
uint32_t ipNet(const std::string& t) {
  in_addr a{};
  inet_pton(AF_INET, t.c_str(), &a);
  return a.s_addr;
}

json loc(const std::string& name, const std::string& cc, double lat, double lon, json targets,
         json extra = json::object()) {
  json j = {{"name", name}, {"country", cc}, {"coordinates", {{"lat", lat}, {"long", lon}}}, {"targets", targets}};
  j.update(extra);
  return j;
}
json one(const char* ip) { return json::array({json::array({ip})}); }

SteeringSegment segmentOf(json locations) {
  SteeringSegment s;
  EXPECT_EQ(SteeringSegment::fromJson(json{{"locations", locations}}, s), 0);
  return s;
}

std::unique_ptr<LocationRestrictions> limitsFor(const char* cc) {
  std::vector<CountryLimitation> rules;
  EXPECT_EQ(country_limitations_load_from_string(country_limitations_hardcoded_text(), rules), 0);
  auto r = std::make_unique<LocationRestrictions>();
  EXPECT_EQ(country_limitations_to_location_restrictions(cc, rules, r.get()), 0);
  return r;
}

std::vector<std::string> ips(const steering_candidate* c, uint32_t n) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(ipText(c[i].ip));
  return out;
}

// ------------------------------------------------------------ building

TEST(SteeringBuild, RotationTakesTargetsPerLocationAndStopsAtCapacity) {
  // A (3 targets), B (1), C (2) by distance; user rotation 4, two per location, five in all.
  SteeringSegment s = segmentOf(json::array(
      {loc("C", "US", 0, 3, json::array({json::array({"10.3.0.0"}), json::array({"10.3.1.0"})})),
       loc("A", "US", 0, 1,
           json::array({json::array({"10.1.0.0"}), json::array({"10.1.1.0"}), json::array({"10.1.2.0"})})),
       loc("B", "US", 0, 2, one("10.2.0.0"))}));
  auto lim = limitsFor("US");
  steering_candidates_args a;
  a.geo = GeoInfo("US", 0, 0);
  a.limitations = lim.get();
  a.user_rotation = 4;
  a.candidates_per_location = 2;
  steering_candidate c[6];
  uint32_t n = 0;
  ASSERT_EQ(steering_build_candidates(s, a, 5, c, &n), 0);
  EXPECT_EQ(ips(c, n), (std::vector<std::string>{"10.1.1.0", "10.1.2.0", "10.2.0.0", "10.3.0.0", "10.3.1.0"}));
  EXPECT_EQ(c[0].location->name, "A");
  EXPECT_GT(c[3].distance_km, c[2].distance_km);
}

TEST(SteeringBuild, DeviceRotationPicksTheAddressInsideATarget) {
  SteeringSegment s = segmentOf(json::array({loc("A", "US", 0, 1, one("10.1.0.0/30"))}));
  auto lim = limitsFor("US");
  steering_candidates_args a;
  a.geo = GeoInfo("US", 0, 0);
  a.limitations = lim.get();
  a.device_rotation = 6;  // 6 mod 4 addresses
  a.candidates_per_location = 1;
  steering_candidate c[1];
  uint32_t n = 0;
  ASSERT_EQ(steering_build_candidates(s, a, 1, c, &n), 0);
  EXPECT_EQ(ipText(c[0].ip), "10.1.0.2");
}

TEST(SteeringBuild, CountryPrivateAndDistanceOrderLocations) {
  SteeringSegment s = segmentOf(json::array({
      loc("ForeignNear", "DE", 0, 1, one("10.0.0.1")),
      loc("ForeignPrivate", "DE", 0, 1, one("10.0.0.2"), {{"is_private", true}}),
      loc("HomeFar", "us", 0, 9, one("10.0.0.3")),
      loc("HomeEqual", "US", 0, 4, one("10.0.0.4")),
      loc("HomeEqualPrivate", "US", 0, 4, one("10.0.0.5"), {{"is_private", true}}),
      loc("Blocked", "CN", 0, 0.5, one("10.0.0.6")),
      loc("LocalizedOther", "GB", 0, 0.5, one("10.0.0.7"), {{"localization_cc", true}}),
      loc("LocalizedHome", "Us", 0, 12, one("10.0.0.8"), {{"localization_cc", true}}),
  }));
  auto lim = limitsFor("US");
  steering_candidates_args a;
  a.geo = GeoInfo("US", 0, 0);
  a.limitations = lim.get();
  a.candidates_per_location = 1;
  steering_candidate c[10];
  uint32_t n = 0;
  SteeringReport report;
  report.init();
  ASSERT_EQ(steering_build_candidates(s, a, 10, c, &n, &report), 0);
  // Private first among home locations; between foreign ones only distance counts.
  EXPECT_EQ(ips(c, n), (std::vector<std::string>{"10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.8", "10.0.0.1",
                                                 "10.0.0.2"}));
  EXPECT_EQ(report.prohibited(), std::vector<std::string>{"Blocked"});
  EXPECT_EQ(c[0].foreign, 0);
  EXPECT_EQ(c[4].foreign, 1);
}

TEST(SteeringBuild, AllLocationsProhibitedGiveNoCandidates) {
  SteeringSegment s = segmentOf(json::array({loc("B1", "CN", 0, 1, one("10.0.0.1")), loc("B2", "CN", 0, 2, one("10.0.0.2"))}));
  auto lim = limitsFor("US");
  steering_candidates_args a;
  a.geo = GeoInfo("US", 0, 0);
  a.limitations = lim.get();
  a.candidates_per_location = 1;
  steering_candidate c[4];
  uint32_t n = 9;
  SteeringReport report;
  report.init();
  ASSERT_EQ(steering_build_candidates(s, a, 4, c, &n, &report), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(report.prohibited(), (std::vector<std::string>{"B1", "B2"}));
}

TEST(SteeringBuild, IdenticalCoordinatesGiveDistanceZero) {
  for (double lat : {0.0, 31.7683, 52.52, -33.8688, 89.9}) {
    const double lon = lat / 2;
    EXPECT_EQ(km_distance_between_coordinates(lat, lon, lat, lon), 0.0) << lat;
  }
  SteeringSegment s = segmentOf(json::array({loc("Here", "IL", 31.7683, 35.2137, one("10.9.0.1"))}));
  auto lim = limitsFor("IL");
  steering_candidates_args a;
  a.geo = GeoInfo("IL", 31.7683, 35.2137);
  a.limitations = lim.get();
  a.candidates_per_location = 1;
  steering_candidate c[1];
  uint32_t n = 0;
  ASSERT_EQ(steering_build_candidates(s, a, 1, c, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(c[0].distance_km, 0);
}

TEST(SteeringBuild, WithoutGeolocationUsesTheFixedListInItsOrder) {
  SteeringSegment s = segmentOf(json::array({
      loc("Tokyo", "JP", 35, 139, one("10.0.1.1")),
      loc("Elsewhere", "FR", 48, 2, one("10.0.2.1")),
      loc("Frankfurt", "DE", 50, 8, one("10.0.3.1")),
  }));
  steering_candidates_args a;  // invalid geolocation, no limitations consulted
  a.candidates_per_location = 1;
  steering_candidate c[5];
  uint32_t n = 0;
  ASSERT_EQ(steering_build_candidates(s, a, 5, c, &n), 0);
  EXPECT_EQ(ips(c, n), (std::vector<std::string>{"10.0.3.1", "10.0.1.1"}));
  a.candidates_per_location = 0;
  EXPECT_EQ(steering_build_candidates(s, a, 5, c, &n), ERR_UNKNOWN);
}

TEST(SteeringBuild, CandidateCountFollowsTheClientCountry) {
  nat64_args nat{};
  SteeringConfig cfg;
  cfg.nat64 = &nat;
  cfg.numCandidates = 5;
  cfg.numCandidatesUSA = 8;
  Steering st(cfg);
  GeoInfo us("us", 1, 1);
  GeoInfo de("DE", 1, 1);
  EXPECT_EQ(st.getNumCandidates(&us), 8u);
  EXPECT_EQ(st.getNumCandidates(&de), 5u);
  EXPECT_EQ(st.getNumCandidates(nullptr), 5u);
  cfg.numCandidatesUSA = 0;
  Steering st2(cfg);
  EXPECT_EQ(st2.getNumCandidates(&us), 5u);
  // An absent user id is all ones, not 0.
  EXPECT_EQ(SteeringConfig{}.userId, 0xFFFFFFFFu);
}

TEST(SteeringPorts, SecondaryFollowsThePrimary) {
  struct Case {
    uint16_t given, givenSecondary, primary, secondary;
  } cases[] = {{443, 0, 443, 1337}, {8443, 0, 8443, 443}, {0, 0, 443, 1337}, {8443, 9000, 8443, 9000}};
  for (const auto& c : cases) {
    uint16_t p = 0, s = 0;
    steering_ports(c.given, c.givenSecondary, &p, &s);
    EXPECT_EQ(p, c.primary) << c.given;
    EXPECT_EQ(s, c.secondary) << c.given;
  }
}

// ------------------------------------------------------------ ranking

steering_candidate cand(uint32_t ip, int32_t km, uint32_t penalty, bool foreign, bool priv = false) {
  steering_candidate c{};
  c.ip = ip;
  c.distance_km = km;
  c.penalty = penalty;
  c.foreign = foreign;
  c.is_private = priv;
  c.status = STEERING_CANDIDATE_OK;
  return c;
}

TEST(SteeringRank, WeightedPenaltyGoldenExample) {
  // Weight 30, 10 km per ms, D = 2000 km, P = 80 ms.
  steering_candidate c[3] = {cand(1, 500, 40, false), cand(2, 2000, 80, false),
                             cand(3, 100, kSteeringNoPenalty, false)};
  c[0].pop_penalty = 5;
  steering_compute_weighted_penalties(c, 3, steering_distance_weight(30), 10);
  EXPECT_NEAR(c[0].weighted_penalty, 0.4325, 1e-9);
  EXPECT_NEAR(c[1].weighted_penalty, 0.3 + 0.7, 1e-9);
  EXPECT_NEAR(c[2].weighted_penalty, 100.0 / 2000 * 0.3 + 2.0 * 0.7, 1e-9);  // no answer: penalty term 2
  EXPECT_EQ(steering_distance_weight(-5), 0.0);
  EXPECT_EQ(steering_distance_weight(120), 1.0);
}

TEST(SteeringRank, SameCountryWithinThePreferredDifferenceGoesFirst) {
  // Foreign penalty 30, same-country 45; the foreign one has the smaller weighted penalty.
  struct Case {
    uint32_t diff, prioritise;
    bool samePrivate;
    uint32_t firstIp;
  } cases[] = {{20, 0, false, 2}, {10, 0, false, 1}, {10, 50, false, 2}, {10, 0, true, 2}};
  for (const auto& k : cases) {
    steering_candidate c[2] = {cand(1, 100, 30, true), cand(2, 100, 45, false, k.samePrivate)};
    c[0].weighted_penalty = 0.2;
    c[1].weighted_penalty = 0.3;
    steering_sort_candidates(c, 2, k.prioritise, k.diff);
    EXPECT_EQ(c[0].ip, k.firstIp) << "diff " << k.diff << " prioritise " << k.prioritise;
  }
}

TEST(SteeringRank, OrderIsAWellDefinedPermutationForAnyInput) {
  // The pairwise rule is not transitive; the order must still be a
  // permutation that does not depend on the input order.
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = 1 + gen() % 50;
    std::vector<steering_candidate> v;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t pen = gen() % 4 == 0 ? kSteeringNoPenalty : gen() % 300;
      steering_candidate c = cand(i + 1, static_cast<int32_t>(gen() % 5000), pen, gen() % 2 == 0, gen() % 5 == 0);
      c.pop_penalty = static_cast<int32_t>(gen() % 50);
      v.push_back(c);
    }
    steering_compute_weighted_penalties(v.data(), n, 0.3, 10);
    std::vector<steering_candidate> shuffled = v;
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    steering_sort_candidates(v.data(), n, 40, 20);
    steering_sort_candidates(shuffled.data(), n, 40, 20);
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < n; ++i) seen.push_back(v[i].ip);
    std::sort(seen.begin(), seen.end());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i + 1);
    bool seenPlainHome = false;
    for (const auto& c : v) {
      if (c.foreign) continue;
      if (!c.is_private) seenPlainHome = true;
      else ASSERT_FALSE(seenPlainHome) << "private home candidate after a plain one";
    }
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(v[i].foreign, shuffled[i].foreign);
      ASSERT_EQ(v[i].is_private, shuffled[i].is_private);
      ASSERT_DOUBLE_EQ(v[i].weighted_penalty, shuffled[i].weighted_penalty);
    }
  }
}

TEST(SteeringProbe, StatusAnswerNeedsTenFields) {
  steering_candidate c{};
  std::string addr;
  const std::string ok = "10.0.0.1 0 de us 15 3 0 0 pop-fra 7";
  ASSERT_TRUE(steering_parse_status_answer(ok.data(), ok.size(), c, addr));
  EXPECT_EQ(addr, "10.0.0.1");
  EXPECT_STREQ(c.pop_cc, "de");
  EXPECT_STREQ(c.client_cc_by_pop, "us");
  EXPECT_EQ(c.pop_penalty, 15);
  EXPECT_STREQ(c.pop_name, "pop-fra");
  EXPECT_EQ(c.pop_load_penalty, 7);
  for (const std::string bad : {"10.0.0.1 0 de us 15 3 0 0 pop-fra", "", "10.0.0.1 x de us 1 2 3 4 n 5"}) {
    steering_candidate d{};
    EXPECT_FALSE(steering_parse_status_answer(bad.data(), bad.size(), d, addr)) << bad;
  }
  // Text longer than the read buffer is cut, not overrun.
  const std::string huge(5000, 'a');
  EXPECT_FALSE(steering_parse_status_answer(huge.data(), huge.size(), c, addr));
}

TEST(SteeringProbe, PenaltyFloorsAtZeroAndHonoursTheBonus) {
  SteeringLocation l;
  l.bonus_rtt = 50;
  steering_candidate c = cand(1, 0, 0, false);
  c.location = &l;
  c.pop_penalty = 10;
  EXPECT_EQ(steering_candidate_penalty(c, 20), 0u);
  c.pop_penalty = 100;
  EXPECT_EQ(steering_candidate_penalty(c, 20), 70u);
  c.foreign = 1;  // no bonus abroad
  EXPECT_EQ(steering_candidate_penalty(c, 20), 120u);
  c.status = STEERING_CANDIDATE_TOO_DISTANT;
  EXPECT_EQ(steering_candidate_penalty(c, 20), kSteeringNoPenalty);
}

// ------------------------------------------------- PoPs on loopback

struct PopSpec {
  std::string name, ip, cc;
  int penalty = 0, load = 0, status = 0;
  std::string answerIp;  // empty: its own address
};

// One answerer per PoP address on each of the two ports; the client country
// the PoPs report can be changed by the test.
class LoopbackPops {
 public:
  void start(const std::vector<PopSpec>& pops, bool onPrimary, bool onSecondary) {
    pops_ = pops;
    const bool on[2] = {onPrimary, onSecondary};
    // The first PoP's socket fixes each port number; the others bind the same one.
    for (int p = 0; p < 2; ++p) {
      if (!on[p]) continue;
      for (size_t i = 0; i < pops_.size(); ++i) {
        const uint16_t got = server_.add(handler(i, p), pops_[i].ip.c_str(), ports_[p]);
        ASSERT_NE(got, 0) << "bind " << pops_[i].ip;
        ports_[p] = got;
      }
    }
    // A silent port: bound on the first address (so nothing else takes it), never answered.
    for (int p = 0; p < 2; ++p) {
      if (on[p]) continue;
      ports_[p] = server_.add([](const uint8_t*, size_t) { return std::vector<std::vector<uint8_t>>{}; },
                              pops_[0].ip.c_str());
    }
    server_.start();
  }
  void setClientCc(const std::string& cc) {
    std::lock_guard lk(mu_);
    clientCc_ = cc;
  }
  int queriesOn(int portIndex) {
    std::lock_guard lk(mu_);
    return queries_[portIndex];
  }
  uint16_t port(int i) const { return ports_[i]; }

 private:
  dnsfake::Handler handler(size_t i, int portIndex) {
    return [this, i, portIndex](const uint8_t* q, size_t n) {
      std::lock_guard lk(mu_);
      ++queries_[portIndex];
      const PopSpec& p = pops_[i];
      const std::string text = (p.answerIp.empty() ? p.ip : p.answerIp) + " " + std::to_string(p.status) + " " +
                               p.cc + " " + clientCc_ + " " + std::to_string(p.penalty) + " 0 0 0 " + p.name + " " +
                               std::to_string(p.load);
      return std::vector<std::vector<uint8_t>>{dnsfake::answer(q, n, {dnsfake::rr_txt(text)})};
    };
  }
  std::vector<PopSpec> pops_;
  dnsfake::Server server_;
  uint16_t ports_[2] = {0, 0};
  std::mutex mu_;
  std::string clientCc_ = "US";
  int queries_[2] = {0, 0};
};

// Six locations around a client at (0, 0) in the US; the one in China is
// excluded by the country limitations.
std::vector<PopSpec> sixPops() {
  auto pop = [](const char* name, const char* ip, const char* cc, int penalty, int load) {
    PopSpec p;
    p.name = name;
    p.ip = ip;
    p.cc = cc;
    p.penalty = penalty;
    p.load = load;
    return p;
  };
  return {pop("pop-near", "127.0.0.21", "US", 100, 0),  pop("pop-mid", "127.0.0.22", "US", 0, 0),
          pop("pop-far", "127.0.0.23", "US", 0, 0),     pop("pop-busy", "127.0.0.24", "US", 0, 40),
          pop("pop-foreign", "127.0.0.25", "DE", 0, 0), pop("pop-blocked", "127.0.0.26", "CN", 0, 0)};
}
json sixLocations(size_t count = 6) {
  json all = json::array({loc("Near", "US", 0, 1, one("127.0.0.21")), loc("Mid", "US", 0, 5, one("127.0.0.22")),
                          loc("Far", "US", 0, 18, one("127.0.0.23")), loc("Busy", "US", 0, 3, one("127.0.0.24")),
                          loc("Frankfurt", "DE", 0, 2, one("127.0.0.25")),
                          loc("Beijing", "CN", 0, 4, one("127.0.0.26"))});
  json out = json::array();
  for (size_t i = 0; i < count; ++i) out.push_back(all[i]);
  return out;
}
std::vector<PopSpec> firstPops(size_t n) {
  auto v = sixPops();
  v.resize(n);
  return v;
}

class SteeringLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::path(root_.path()) / "work";
    fs::create_directories(work_);
  }
  SteeringConfig config(const LoopbackPops& pops) {
    SteeringConfig c;
    c.nat64 = &nat_;
    c.workFolder = work_.string();
    c.fixedRtt = 20;  // the ranking must not follow loopback timing
    c.distanceWeight0to100 = 30;
    c.penaltyMsToDistanceKm = 10;
    c.candidatesPerLocation = 1;
    c.numCandidates = 10;
    c.probeRetries = 1;
    c.userId = 1;
    c.deviceId = 1;
    c.primaryPort = pops.port(0);
    c.secondaryPort = pops.port(1);
    // Nothing may leave the machine: every download goes to a closed loopback port.
    c.segmentUrl = "https://127.0.0.1:1/segment";
    c.geoinfoUrl = "https://127.0.0.1:1/geo";
    c.countryLimitationsUrl = "https://127.0.0.1:1/limits";
    c.segmentUpdateIntervalMinutes = c.geoinfoUpdateIntervalMinutes = c.countryLimitationsUpdateIntervalMinutes =
        24 * 60;
    return c;
  }
  // The files a steered run reads: segment, geolocation, limitations.
  void writeWorkFiles(const json& locations, const GeoInfo& geo) {
    std::string path, backup;
    ASSERT_TRUE(steering_generate_segment_file_paths(work_.string(), 0, 0, 1u, FORMATION_PRODUCTION, path, backup));
    std::ofstream(path) << json{{"locations", locations}}.dump();
    ASSERT_EQ(geo.save(work_.string()), 0);
    std::ofstream(work_ / "country-limitations.json") << country_limitations_hardcoded_text();
  }
  // Builds and probes the candidates of `locations` for a client at (0, 0).
  int candidatesFor(Steering& st, const json& locations, const char* cc, std::unique_ptr<steering_candidate[]>& c,
                    uint32_t& n, bool& probed) {
    segment_ = segmentOf(locations);
    limits_ = limitsFor(cc);
    GeoInfo geo(cc, 0, 0);
    EXPECT_TRUE(steering_allocate_candidates(10, c));
    return st.getCandidates(segment_, geo, 10, limits_.get(), probed, n, c);
  }

  zavo::paths::ScopedTestRoot root_;
  fs::path work_;
  nat64_args nat_{};
  SteeringSegment segment_;
  std::unique_ptr<LocationRestrictions> limits_;
};

TEST_F(SteeringLoopback, WeightedPenaltyPicksThePredictedCandidate) {
  LoopbackPops pops;
  pops.start(sixPops(), true, true);
  // Distances ~111, 556, 2001, 333, 222 km; penalties 120, 20, 20, 60, 20 ms.
  // Weighted: near 0.87, mid 0.20, far 0.42, busy 0.46, foreign 0.15.
  struct Case {
    uint32_t diff;
    std::vector<std::string> order;
  } cases[] = {
      {0, {"127.0.0.25", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.21"}},
      // Within 10 ms of the foreign PoP the home ones go first.
      {10, {"127.0.0.22", "127.0.0.23", "127.0.0.25", "127.0.0.24", "127.0.0.21"}},
  };
  for (const auto& k : cases) {
    SteeringConfig cfg = config(pops);
    cfg.countryPreferredMaxRttDiff = k.diff;
    Steering st(cfg);
    std::unique_ptr<steering_candidate[]> c;
    bool probed = false;
    uint32_t n = 0;
    ASSERT_EQ(candidatesFor(st, sixLocations(), "US", c, n, probed), 0);
    EXPECT_TRUE(probed);
    EXPECT_EQ(ips(c.get(), n), k.order) << "diff " << k.diff;
    EXPECT_EQ(c[0].status, STEERING_CANDIDATE_OK);
    EXPECT_EQ(c[0].rtt, 20u);
    EXPECT_EQ(c[0].probe_retry_count, 1);
    EXPECT_EQ(st.primaryPort(), pops.port(0));  // the primary answered: no swap
  }
}

TEST_F(SteeringLoopback, AnswerFromAnotherAddressIsMalformedAndBadStatusIsRejected) {
  std::vector<PopSpec> p = firstPops(3);
  p[0].answerIp = "127.0.0.99";
  p[1].status = 4;
  LoopbackPops pops;
  pops.start(p, true, false);
  Steering st(config(pops));
  std::unique_ptr<steering_candidate[]> c;
  bool probed = false;
  uint32_t n = 0;
  ASSERT_EQ(candidatesFor(st, sixLocations(3), "US", c, n, probed), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(ipText(c[0].ip), "127.0.0.23");
  for (uint32_t i = 0; i < n; ++i) {
    if (ipText(c[i].ip) == "127.0.0.21") {
      EXPECT_EQ(c[i].status, STEERING_CANDIDATE_MALFORMED);
    }
    if (ipText(c[i].ip) == "127.0.0.22") {
      EXPECT_EQ(c[i].status, STEERING_CANDIDATE_BAD_POP_SERVICE_STATUS);
    }
    if (c[i].status != STEERING_CANDIDATE_OK) {
      EXPECT_EQ(c[i].penalty, kSteeringNoPenalty);
    }
  }
}

TEST_F(SteeringLoopback, PortOrderFollowsWhatAnswers) {
  struct Case {
    const char* what;
    bool onPrimary, onSecondary, altCountry, probed, swapped;
    int primaryQueries;  // -1: some
  } cases[] = {
      {"only the secondary answers: ports swap", false, true, false, true, true, -1},
      {"alternate-port country: secondary first, then swap", true, true, true, true, true, 0},
      {"alternate-port country, only the primary answers: no swap", true, false, true, true, false, -1},
      {"nothing answers: unprobed, no swap", false, false, false, false, false, -1},
  };
  for (const auto& k : cases) {
    LoopbackPops pops;
    pops.start(firstPops(2), k.onPrimary, k.onSecondary);
    SteeringConfig cfg = config(pops);
    if (k.altCountry) cfg.altPortCountries = {"US"};
    Steering st(cfg);
    std::unique_ptr<steering_candidate[]> c;
    bool probed = !k.probed;
    uint32_t n = 0;
    ASSERT_EQ(candidatesFor(st, sixLocations(2), "us", c, n, probed), 0) << k.what;
    EXPECT_EQ(n, 2u) << k.what;
    EXPECT_EQ(probed, k.probed) << k.what;
    EXPECT_EQ(st.primaryPort(), k.swapped ? pops.port(1) : pops.port(0)) << k.what;
    if (k.primaryQueries == 0) {
      EXPECT_EQ(pops.queriesOn(0), 0) << k.what;
    }
  }
}

// ------------------------------------------------------- steered connect

// Records each transport connect; succeeds for the listed addresses over the
// listed transport.
class RecordingTransport : public ISteeringTransport {
 public:
  std::vector<std::pair<std::string, int>> calls;
  std::vector<std::string> succeed;
  int succeedTransport = SSL_TRANSPORT_TCP;
  int failCode = -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST;
  int cleanups = 0;

  int tunnelConnect(const steering_transport_args& a, steering_tunnel_info& out) override {
    char t[INET6_ADDRSTRLEN];
    const std::string ip = get_ip_string(&a.pop, t, sizeof t);
    calls.emplace_back(ip, a.transport);
    if (std::find(succeed.begin(), succeed.end(), ip) != succeed.end() && a.transport == succeedTransport) {
      out.ip_sa = a.pop;
      set_port_network_order(htons(a.primary_port), &out.ip_sa);
      out.transport_layer = a.transport;
      return 0;
    }
    return failCode;
  }
  int searchWorker(const sockaddr_storage&, int32_t, uint16_t*) override { return -ERR_UNKNOWN; }
  void cleanup() override { ++cleanups; }
};

std::unique_ptr<steering_candidate[]> sevenCandidates(bool alive = true) {
  std::unique_ptr<steering_candidate[]> c;
  steering_allocate_candidates(7, c);
  for (uint32_t i = 0; i < 7; ++i) {
    c[i].ip = ipNet("10.0.0." + std::to_string(i + 1));
    c[i].status = alive ? STEERING_CANDIDATE_OK : STEERING_CANDIDATE_ERROR;
  }
  return c;
}

TEST_F(SteeringLoopback, BatchesAlternateUdpAndTcp) {
  LoopbackPops pops;
  SteeringConfig cfg = config(pops);
  cfg.udpCandidatesBeforeTcpFallback = 3;
  Steering st(cfg);
  auto c = sevenCandidates();
  RecordingTransport t;  // nothing succeeds
  steering_tunnel_info out;
  EXPECT_NE(st.connectCandidates(t, {}, true, 7, c.get(), out), 0);
  std::vector<std::pair<std::string, int>> want;
  auto batch = [&](int from, int to, int tr) {
    for (int i = from; i < to; ++i) want.emplace_back("10.0.0." + std::to_string(i + 1), tr);
  };
  batch(0, 3, 0), batch(0, 3, 1), batch(3, 6, 0), batch(3, 6, 1), batch(6, 7, 0), batch(6, 7, 1);
  EXPECT_EQ(t.calls, want);
}

TEST_F(SteeringLoopback, ConnectVariants) {
  struct Case {
    const char* what;
    bool allowTcp, forceTcp, probed, alive;
    uint8_t batch;
    uint32_t sweepLimit;
    int failCode;
    size_t calls;
  } cases[] = {
      {"force TCP: one transport over the whole sweep", true, true, true, true, 3, 0, -ERR_SSL, 7},
      {"TCP not allowed: UDP only", false, false, true, true, 3, 0, -ERR_SSL, 7},
      {"network unreachable stops UDP and TCP", true, false, true, true, 3, 0, -ERR_NETWORK_UNREACHABLE, 1},
      {"dead candidates skipped after probing", true, false, true, false, 0, 0, -ERR_SSL, 0},
      {"unprobed: dead ones are tried too", true, false, false, false, 0, 0, -ERR_SSL, 14},
      {"sweep limit", true, false, true, true, 0, 2, -ERR_SSL, 4},
  };
  for (const auto& k : cases) {
    LoopbackPops pops;
    SteeringConfig cfg = config(pops);
    cfg.allowTcp = k.allowTcp;
    cfg.forceTcp = k.forceTcp;
    cfg.udpCandidatesBeforeTcpFallback = k.batch;
    Steering st(cfg);
    st.setMaxCandidatesPerSweep(k.sweepLimit);
    auto c = sevenCandidates(k.alive);
    RecordingTransport t;
    t.failCode = k.failCode;
    steering_tunnel_info out;
    const int rc = st.connectCandidates(t, {}, k.probed, 7, c.get(), out);
    EXPECT_NE(rc, 0) << k.what;
    EXPECT_EQ(t.calls.size(), k.calls) << k.what;
    for (const auto& call : t.calls) {
      if (k.forceTcp) {
        EXPECT_EQ(call.second, SSL_TRANSPORT_TCP) << k.what;
      }
      if (!k.allowTcp) {
        EXPECT_EQ(call.second, SSL_TRANSPORT_UDP) << k.what;
      }
    }
    if (k.failCode == -ERR_NETWORK_UNREACHABLE) {
      EXPECT_EQ(rc, ERR_NETWORK_UNREACHABLE) << k.what;
    }
  }
}

TEST_F(SteeringLoopback, StaticConnectFallsBackToTcpWithoutSteeringWork) {
  LoopbackPops pops;
  SteeringConfig cfg = config(pops);
  cfg.workFolder = (work_ / "absent").string();  // nothing may be read
  Steering st(cfg);
  steering_tunnel_info fixed;
  convert_ipv4_to_sockaddr(ipNet("10.9.9.9"), 0, &fixed.ip_sa);
  st.setStaticConnectInfo(&fixed);
  RecordingTransport t;
  t.succeed = {"10.9.9.9"};
  steering_tunnel_info out;
  int failed = 0;
  SteeringConnectHooks hooks;
  hooks.onConnectFail = [&](int) { ++failed; };
  ASSERT_EQ(st.connect(t, hooks, out), 0);
  EXPECT_EQ(t.calls, (std::vector<std::pair<std::string, int>>{{"10.9.9.9", 0}, {"10.9.9.9", 1}}));
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(fs::exists(work_ / "absent"));
  // Without TCP the one UDP failure is the result, reported to the host.
  cfg.allowTcp = false;
  Steering st2(cfg);
  st2.setStaticConnectInfo(&fixed);
  RecordingTransport t2;
  EXPECT_EQ(st2.connect(t2, hooks, out), ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST);
  EXPECT_EQ(t2.calls.size(), 1u);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(t2.cleanups, 1);
}

TEST_F(SteeringLoopback, SteeredConnectEndToEndWithReport) {
  LoopbackPops pops;
  pops.start(sixPops(), true, true);
  writeWorkFiles(sixLocations(), GeoInfo("US", 0, 0));
  SteeringConfig cfg = config(pops);
  cfg.reportPath = (work_ / "report.json").string();
  Steering st(cfg);
  RecordingTransport t;
  t.succeed = {"127.0.0.25"};
  t.succeedTransport = SSL_TRANSPORT_UDP;
  steering_tunnel_info out;
  uint32_t stashedIndex = 99, rtt = 0;
  bool tcp = true;
  SteeringConnectHooks hooks;
  hooks.stashConnectedCandidate = [&](const steering_candidate&, uint32_t i, uint32_t) { stashedIndex = i; };
  hooks.updateRtt = [&](uint32_t r) { rtt = r; };
  hooks.setTcpMode = [&](bool v) { tcp = v; };
  ASSERT_EQ(st.connect(t, hooks, out), 0);
  EXPECT_TRUE(out.valid);
  EXPECT_STREQ(out.country_code, "DE");
  EXPECT_EQ(stashedIndex, 0u);
  EXPECT_EQ(rtt, 20u);
  EXPECT_FALSE(tcp);
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].first, "127.0.0.25");

  std::ifstream in(work_ / "report.json");
  const json r = json::parse(in);
  ASSERT_EQ(r["candidates_pre_probing"].size(), 5u);
  EXPECT_EQ(r["candidates_pre_probing"][0]["name"], "");
  EXPECT_EQ(r["candidates_pre_probing"][0]["penalty"], 0);
  EXPECT_EQ(r["candidates_post_probing"][0]["ip"], "127.0.0.25");
  EXPECT_EQ(r["candidates_post_probing"][0]["name"], "pop-foreign");
  EXPECT_EQ(r["candidates_post_probing"][0]["penalty"], 20);
  EXPECT_EQ(r["prohibited_locations"], json::array({"Beijing"}));
  EXPECT_FALSE(st.report().isCollecting());
}

TEST_F(SteeringLoopback, AllPopsDisagreeSoTheCountryIsCorrectedOnce) {
  LoopbackPops pops;
  pops.start(sixPops(), true, true);
  pops.setClientCc("DE");
  writeWorkFiles(sixLocations(), GeoInfo("US", 0, 0));
  SteeringConfig cfg = config(pops);
  cfg.checkPopGeoResponse = true;
  Steering st(cfg);
  SteeringSegment seg;
  GeoInfo geo;
  std::unique_ptr<LocationRestrictions> lim;
  bool probed = false;
  uint32_t n = 0;
  std::unique_ptr<steering_candidate[]> c;
  ASSERT_EQ(st.getRequiredInfoAndCandidates(seg, geo, lim, probed, n, c), 0);
  EXPECT_TRUE(st.geoRetryDone());
  EXPECT_STREQ(geo.country, "DE");
  EXPECT_DOUBLE_EQ(geo.longitude, 2.0);  // Frankfurt's coordinates
  // Now a client in Germany: the German PoP is at home, at distance 0.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(ipText(c[0].ip), "127.0.0.25");
  EXPECT_EQ(c[0].foreign, 0);
  EXPECT_EQ(c[0].distance_km, 0);
  // The corrected location is what the next run reads.
  std::string primary, backupPath;
  ASSERT_TRUE(GeoInfo::generateFilePaths(work_.string(), primary, backupPath));
  GeoInfo saved;
  bool fromBackup = false;
  ASSERT_EQ(saved.readFromFiles(primary, backupPath, fromBackup), 0);
  EXPECT_STREQ(saved.country, "DE");
}

TEST_F(SteeringLoopback, DisagreementWithoutAMatchingLocationIsIgnoredOnTheRetry) {
  LoopbackPops pops;
  pops.start(sixPops(), true, true);
  pops.setClientCc("GB");  // no location of that country: nothing to correct from
  writeWorkFiles(sixLocations(), GeoInfo("US", 0, 0));
  SteeringConfig cfg = config(pops);
  cfg.checkPopGeoResponse = true;
  Steering st(cfg);
  SteeringSegment seg;
  GeoInfo geo;
  std::unique_ptr<LocationRestrictions> lim;
  bool probed = false;
  uint32_t n = 0;
  std::unique_ptr<steering_candidate[]> c;
  ASSERT_EQ(st.getRequiredInfoAndCandidates(seg, geo, lim, probed, n, c), 0);
  EXPECT_TRUE(probed);
  EXPECT_TRUE(st.geoRetryDone());
  EXPECT_STREQ(geo.country, "US");
  EXPECT_EQ(n, 5u);
}

TEST(SteeringReportTest, WriteStopsCollectingAndListsAreCapped) {
  zavo::paths::ScopedTestRoot root;
  SteeringReport r;
  EXPECT_EQ(r.write((fs::path(root.path()) / "r.json").string()), -1);  // not collecting
  r.init();
  std::vector<steering_candidate> many(150);
  for (size_t i = 0; i < many.size(); ++i) many[i].ip = static_cast<uint32_t>(i);
  r.setCandidatesPreProbing(many.data(), 150);
  for (int i = 0; i < 250; ++i) r.addProhibitedLocation("L" + std::to_string(i));
  EXPECT_EQ(r.preProbing().size(), SteeringReport::kMaxCandidates);
  EXPECT_EQ(r.prohibited().size(), SteeringReport::kMaxProhibited);
  r.init();  // a second init restarts the collection
  EXPECT_TRUE(r.preProbing().empty());
  EXPECT_EQ(r.write(""), -1);
  EXPECT_TRUE(r.isCollecting());
  EXPECT_EQ(r.write((fs::path(root.path()) / "no-such-dir" / "r.json").string()), -1);
  EXPECT_FALSE(r.isCollecting());
}


// ------------------------------------------------ stand-alone selection

std::unique_ptr<SAPopSelectionSampleHistory::Sample> sampleWith(uint32_t result, uint32_t code) {
  auto s = std::make_unique<SAPopSelectionSampleHistory::Sample>();
  s->timestamp = 86400000;  // 1970-01-02 00:00:00
  s->result = result;
  s->errorCode = code;
  return s;
}

TEST(SAPopSelectionHistory, KeepsTheLastTenInRunOrder) {
  SAPopSelectionSampleHistory h;
  nlohmann::ordered_json doc;
  h.jsonPrint(doc);
  EXPECT_EQ(doc.dump(), R"({"total_runs":0,"returned":0,"capacity":10,"samples":[]})");
  for (int i = 0; i < 13; ++i) h.push(sampleWith(POP_SELECTION_SKIPPED, ERR_INTERNAL));
  h.push(nullptr);  // nothing happens
  h.jsonPrint(doc);
  EXPECT_EQ(doc["total_runs"], 13);
  EXPECT_EQ(doc["returned"], 10);
  ASSERT_EQ(doc["samples"].size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(doc["samples"][i]["run"], 4 + i);
  const auto& first = doc["samples"][0];
  EXPECT_EQ(first["time"], "1970-01-02 00:00:00");
  EXPECT_EQ(first["result"], "skipped");
  EXPECT_EQ(first["error_code"], 77);
  EXPECT_EQ(first["error"], "ERR_INTERNAL");
  EXPECT_TRUE(first["candidates"].empty());
}

TEST(SAPopSelectionHistory, ReadersSeeWholeSamplesWhileTheWriterPushes) {
  SAPopSelectionSampleHistory h;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      nlohmann::ordered_json doc;
      h.jsonPrint(doc);
      for (const auto& s : doc["samples"]) ASSERT_EQ(s["candidates"].size(), 3u);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = sampleWith(POP_SELECTION_SUCCESS, 0);
    s->candidates.resize(3);
    h.push(std::move(s));
  }
  done = true;
  reader.join();
}

TEST(SAPopSelectionHistory, UnansweredCandidateAndThePage) {
  steering_candidate c[2] = {cand(ipNet("10.0.0.1"), 100, 40, false), cand(ipNet("10.0.0.2"), 50, kSteeringNoPenalty, false)};
  c[1].status = STEERING_CANDIDATE_ERROR;
  steering_compute_weighted_penalties(c, 2, steering_distance_weight(30), 10);
  auto s = sampleWith(POP_SELECTION_SUCCESS, 0);
  for (const auto& x : c) s->candidates.push_back(SAPopSelectionSampleHistory::makeCandidate(x));
  saPopSelectionSampleHistory().push(std::move(s));
  zavo::http::ContentKind kind{};
  const auto page = zavo::http::servePage("zavolib/steering/samples.json", nullptr, &kind);
  ASSERT_TRUE(page.has_value());
  const json doc = json::parse(*page);
  const json& k = doc["samples"].back()["candidates"][1];
  EXPECT_EQ(k["ip"], "10.0.0.2");
  EXPECT_EQ(k["status"], "error");
  EXPECT_EQ(k["penalty"], 4294967295u);
  EXPECT_GE(k["weighted_normalized_penalty"].get<double>(), 1.4);
  EXPECT_EQ(k["pop_load"], 0);
}

TEST(SAPopSelectionWorkerTest, IntervalFromConfiguration) {
  SAPopSelectionSampleHistory h;
  SAPopSelectionWorker w(nullptr, nullptr, "", "", h);
  for (auto [given, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {10, 10}}) {
    w.setIntervalFromConfig(given);
    EXPECT_EQ(w.intervalMinutes(), want) << given;
  }
  // Without settings a cycle is skipped with ERR_INTERNAL.
  EXPECT_EQ(w.executePopSelection(), POP_SELECTION_SKIPPED);
  nlohmann::ordered_json doc;
  h.jsonPrint(doc);
  EXPECT_EQ(doc["samples"][0]["error_code"], ERR_INTERNAL);
}

bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(SteeringLoopback, SelectionWorkerRunsACycleAtOnceAndStopsFromTheWait) {
  LoopbackPops pops;
  pops.start(sixPops(), true, true);
  writeWorkFiles(sixLocations(), GeoInfo("US", 0, 0));
  const uint32_t account = 7;
  std::ofstream(ZavoSettings::accountFilePath(work_.string(), account))
      << json{{"steering_segment_url", "https://127.0.0.1:1/segment"},
              {"steering_geoinfo_url", "https://127.0.0.1:1/geo"},
              {"steering_country_limitations_url", "https://127.0.0.1:1/limits"},
              {"steering_enable_external_geoinfo_server", 0},
              {"steering_fixed_rtt", 20},
              {"steering_distance_weight_0_to_100", 30},
              {"steering_penalty_ms_to_distance_km", 10},
              {"steering_country_prioritise_max_rtt", 0},
              {"steering_candidates_per_location", 1},
              {"steering_probe_retries", 1}}
             .dump();
  // The segment file of this account (no user id).
  std::string path, backup;
  ASSERT_TRUE(steering_generate_segment_file_paths(work_.string(), 0, account, std::nullopt, FORMATION_PRODUCTION, path,
                                                   backup));
  std::ofstream(path) << json{{"locations", sixLocations()}}.dump();
  auto settings = std::make_shared<SAPopSelectionSettings>(1, work_.string(), "1.2.3", FORMATION_PRODUCTION);
  settings->loadAccountSettings(account);
  auto runtime = std::make_shared<SAPopSelectionRuntimeArgs>(account, std::nullopt, std::nullopt, pops.port(0));
  // The runtime arguments pick the secondary from the primary; probe on the pops' secondary too.
  SAPopSelectionSampleHistory h;
  SAPopSelectionWorker w(settings, runtime, "pop-mid", "127.0.0.22", h);
  w.reconcileRunGate(true);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(waitUntil([&] {
    nlohmann::ordered_json d;
    h.jsonPrint(d);
    return d["total_runs"] == 1;
  }));
  // The worker now waits out its five-minute interval; a stop ends the wait.
  w.stop();
  nlohmann::ordered_json doc;
  h.jsonPrint(doc);
  EXPECT_EQ(doc["total_runs"], 1);
  const auto& s = doc["samples"][0];
  EXPECT_EQ(s["result"], "success");
  EXPECT_EQ(s["geo_country"], "US");
  EXPECT_TRUE(s["probe_success"]);
  ASSERT_EQ(s["candidates"].size(), 5u);
  EXPECT_EQ(s["candidates"][0]["ip"], "127.0.0.25");
  EXPECT_EQ(s["candidates"][0]["name"], "pop-foreign");
}

TEST_F(SteeringLoopback, ClosedGatePausesTheWorkerUntilEnabled) {
  SAPopSelectionSampleHistory h;
  SAPopSelectionWorker w(nullptr, nullptr, "", "", h);  // cycles are skipped: quick
  ASSERT_TRUE(w.start());
  w.reconcileRunGate(true);
  ASSERT_TRUE(waitUntil([&] {
    nlohmann::ordered_json d;
    h.jsonPrint(d);
    return d["total_runs"] == 1;
  }));
  // Closing the gate ends the interval wait; reopening runs a cycle at once.
  w.reconcileRunGate(false);
  w.reconcileRunGate(true);
  ASSERT_TRUE(waitUntil([&] {
    nlohmann::ordered_json d;
    h.jsonPrint(d);
    return d["total_runs"] == 2;
  }));
  w.stop();
}


int noConnected(context*) { return 0; }
void noDisconnected(context*, int, uint8_t) {}

TEST_F(SteeringLoopback, ContextRunsTheSelectionOnlyWhileAuthenticated) {
  LoopbackPops pops;
  pops.start(sixPops(), true, true);
  writeWorkFiles(sixLocations(), GeoInfo("US", 0, 0));
  std::ofstream(ZavoSettings::accountFilePath(work_.string(), 0))
      << json{{"steering_segment_url", "https://127.0.0.1:1/segment"},
              {"steering_geoinfo_url", "https://127.0.0.1:1/geo"},
              {"steering_country_limitations_url", "https://127.0.0.1:1/limits"},
              {"steering_enable_external_geoinfo_server", 0},
              {"steering_fixed_rtt", 20},
              {"steering_candidates_per_location", 1},
              {"steering_probe_retries", 1}}
             .dump();
  std::string path, backup;
  ASSERT_TRUE(steering_generate_segment_file_paths(work_.string(), 0, 0, std::nullopt, FORMATION_PRODUCTION, path,
                                                   backup));
  std::ofstream(path) << json{{"locations", sixLocations()}}.dump();
  zavo_init(0);
  create_context_args a{};
  const std::string wf = work_.string();
  a.work_folder_path = wf.c_str();
  a.tunnel_capture_id = -1;
  callbacks cbs{};
  cbs.on_connected = noConnected;
  cbs.on_disconnected = noDisconnected;
  context* ctx = zavoCreateContext(&a, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  connect_arg arg{};
  arg.dest_port = pops.port(0);
  owner(ctx)->saPopSelectionSnapshot = std::make_unique<SaPopSelectionConnectParams>(makeSAPopSelectionConnectParams(arg));

  applySaPopSelectionConfiguration(ctx, true, 10);  // not authenticated: nothing
  EXPECT_EQ(owner(ctx)->saPopSelection, nullptr);
  ctx->state = STATE_AUTHENTICATED;
  auto runs = [] {
    nlohmann::ordered_json d;
    saPopSelectionSampleHistory().jsonPrint(d);
    return d["total_runs"].get<uint64_t>();
  };
  const uint64_t before = runs();
  applySaPopSelectionConfiguration(ctx, true, 10);
  ASSERT_NE(owner(ctx)->saPopSelection, nullptr);
  EXPECT_EQ(owner(ctx)->saPopSelection->worker().intervalMinutes(), 10);
  ASSERT_TRUE(waitUntil([&] { return runs() > before; }));
  nlohmann::ordered_json d;
  saPopSelectionSampleHistory().jsonPrint(d);
  EXPECT_EQ(d["samples"].back()["result"], "success");
  // Default settings: a home PoP under the 100 ms prioritise bound goes first.
  EXPECT_EQ(d["samples"].back()["candidates"][0]["ip"], "127.0.0.22");
  // Leaving the authenticated state removes it at the next apply.
  ctx->state = STATE_CONNECTED_UNAUTH;
  applySaPopSelectionConfiguration(ctx, true, 10);
  EXPECT_EQ(owner(ctx)->saPopSelection, nullptr);
  zavo_delete_context(ctx);
  zavo_cleanup();
}


struct PreflightSeen {
  context* ctx = nullptr;
  zavo_tunnel_info* info = nullptr;
};
int recordPreflight(context* ctx, connect_arg*, zavo_tunnel_info* info, void* user) {
  auto* seen = static_cast<PreflightSeen*>(user);
  seen->ctx = ctx;
  seen->info = info;
  return ERR_NO_CONNECTIVITY;
}

TEST_F(SteeringLoopback, TunnelCreateRefusalsAndThePreflightHook) {
  zavo_init(0);
  create_context_args a{};
  const std::string wf = work_.string();
  a.work_folder_path = wf.c_str();
  a.use_steering = 1;
  a.tunnel_capture_id = -1;
  callbacks cbs{};
  cbs.on_connected = noConnected;
  cbs.on_disconnected = noDisconnected;
  context* ctx = zavoCreateContext(&a, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  connect_arg arg{};
  zavo_tunnel_info info{};
  // Only from STATE_DISCONNECTED.
  ctx->state = STATE_CONNECTING;
  EXPECT_EQ(zavo_tunnel_create(ctx, &arg, &info), -ERR_INTERNAL);
  EXPECT_EQ(zavo_get_state(ctx), STATE_CONNECTING);
  ctx->state = STATE_DISCONNECTED;
  // A previous tunnel without a usable address is refused, nothing is
  // steered, and the connection cache no longer trusts this network.
  ConnectionCacheManager& cache = *owner(ctx)->connectionCache;
  cache.setEnabled(true);
  info.valid = 1;
  EXPECT_EQ(zavo_tunnel_create(ctx, &arg, &info), -ERR_ADDR_RESOLVE);
  EXPECT_EQ(zavo_get_state(ctx), STATE_DISCONNECTED);
  EXPECT_TRUE(cache.tunnelCreationFailed.load());
  cache.setEnabled(false);
  EXPECT_EQ(owner(ctx)->saPopSelectionSnapshot, nullptr);

  // (The library's own checks, the default, run in the preflight tests'
  // guest network: they probe the network.)
  PreflightSeen seen;
  zavo_set_network_preflight_checks(recordPreflight, &seen);
  EXPECT_EQ(zavo_network_preflight_checks(ctx, &arg, &info), ERR_NO_CONNECTIVITY);
  EXPECT_EQ(seen.ctx, ctx);
  EXPECT_EQ(seen.info, &info);
  zavo_set_network_preflight_checks(nullptr, nullptr);
  zavo_delete_context(ctx);
  zavo_cleanup();
}

// The host's new location: stored when it changed; then the connected PoP's
// country (not the client's own) is checked for a client of the new country.
TEST_F(SteeringLoopback, GeoinfoUpdateChecksTheConnectedPopsCountry) {
  zavo_init(0);
  std::ofstream(work_ / "settings.json")
      << json{{"steering_country_limitations_url", "https://127.0.0.1:1/limits"},
              {"steering_geoinfo_url", "https://127.0.0.1:1/geo"}}
             .dump();
  ASSERT_EQ(GeoInfo("US", 40, -100).save(work_.string()), 0);
  std::ofstream(work_ / "country-limitations.json") << country_limitations_hardcoded_text();
  create_context_args a{};
  const std::string wf = work_.string();
  a.work_folder_path = wf.c_str();
  a.use_steering = 1;
  a.tunnel_capture_id = -1;
  callbacks cbs{};
  cbs.on_connected = noConnected;
  cbs.on_disconnected = noDisconnected;
  context* ctx = zavoCreateContext(&a, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);

  bool allowed = true, reconnect = true;
  EXPECT_EQ(zavo_geoinfo_update_and_check_if_allowed(nullptr, "US", "US", &allowed, &reconnect, 0, 0), ERR_INTERNAL);
  EXPECT_EQ(zavo_geoinfo_update_and_check_if_allowed(ctx, "US", "US", nullptr, &reconnect, 0, 0), ERR_INTERNAL);

  struct Row {
    const char* cc;
    double lat, lon;
    const char* popCountry;
    bool allowed, reconnect, stored;
  };
  const Row rows[] = {
      {"US", 40, -100, "CN", true, false, false},  // unchanged: nothing is checked
      {"DE", 50, 8, "CN", false, true, true},      // a PoP in China is not for a client in Germany
      {"DE", 50.01, 8, "US", true, false, false},  // within 20 km: unchanged
      {"CN", 39.9, 116.4, "CN", true, true, true},
      {"FR", 48.8, 2.3, "DE", true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cc) + " -> " + r.popCountry);
    allowed = !r.allowed;
    reconnect = !r.reconnect;
    EXPECT_EQ(zavo_geoinfo_update_and_check_if_allowed(ctx, r.cc, r.popCountry, &allowed, &reconnect, r.lat, r.lon), 0);
    EXPECT_EQ(allowed, r.allowed);
    EXPECT_EQ(reconnect, r.reconnect);
    std::string primary, backup;
    ASSERT_TRUE(GeoInfo::generateFilePaths(work_.string(), primary, backup));
    GeoInfo saved;
    bool fromBackup = false;
    ASSERT_EQ(saved.readFromFiles(primary, backup, fromBackup), 0);
    if (r.stored) {
      EXPECT_STREQ(saved.country, r.cc);
    }
  }
  zavo_delete_context(ctx);
  zavo_cleanup();
}

#define EV(name) PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__##name

namespace pn = proto::client_notifications;

// Steering's events, in recording order, from a packed notification.
std::vector<pn::ClientEvent> steeringEvents(const std::vector<uint8_t>& bytes) {
  pn::ClientNotifications n;
  EXPECT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  std::vector<pn::ClientEvent> out;
  for (const auto& e : n.events())
    if (static_cast<int>(e.event_type()) >= EV(STEERING_DISCOVERY) &&
        static_cast<int>(e.event_type()) <= EV(CHINA_PROBING_VIOLATION))
      out.push_back(e);
  return out;
}

SteeringCandidatesReport twoPops() {
  SteeringCandidatesReport r;
  r.segmentId = 9;
  r.countryCode = "DE";
  r.latitude = 50.1;
  r.longitude = 8.6;
  r.candidatesPerLocation = 2;
  r.numCandidates = 10;
  r.distanceWeight0to100 = 30;
  r.penaltyMsToDistanceKm = 10;
  SteeringCandidatesReport::Pop a;
  a.address = "198.18.1.1";
  a.name = "pop-fra";
  a.countryCode = "DE";
  a.rtt = 12;
  a.popPenalty = 5;
  a.finalPenalty = 17;
  a.weightedPenalty = 0.25;
  a.popStatus = 1;
  a.isPrivate = true;
  a.probeRetryCount = 3;
  a.probeRttPerRetry = {11, 12, 13};
  SteeringCandidatesReport::Pop b;
  b.address = "198.18.2.1";
  b.finalPenalty = kSteeringNoPenalty;
  b.probeRetryCount = 1;
  r.finalPops = {a, b};
  r.hasPrivatePops = true;
  r.connectedPopName = "only-in-the-selection-flow";
  return r;
}

// Every record and event, through the telemetry manager, read back as the
// service would decode them.
TEST(SteeringTelemetryRecords, ManagerReceivesEveryRecord) {
  enable_telemetry_mgr(true);
  telemetry_mgr_init();
  context bound{};
  telemetry_mgr_on_context_created(&bound);

  SteeringTelemetry t(7, "seg-uuid");
  t.sendSegmentReport("", 0, SEGMENT_REPORT_DEFAULT_FB);
  t.sendSegmentReport("https://segments.test/s.json", 404, 4);  // kind 4: no fallback flag
  t.sendGeoinfoReport("https://geo.test/", 0, 5, GEOINFO_REPORT_EXTERNAL_FB);
  country_limitations_report cl;
  cl.url = "https://limits.test/";
  cl.server_error_code = 500;
  cl.hardcoded_fb = true;
  t.sendCountryLimitationsReport(cl);
  t.sendCandidatesReport(twoPops());
  t.sendChinaProbingViolationEvent(0);  // nothing to say
  t.sendChinaProbingViolationEvent(2);
  connect_arg arg{};
  EXPECT_FALSE(steering_telemetry_send_manual_pop_event(&arg));
  std::snprintf(arg.dest_ip, sizeof arg.dest_ip, "198.18.3.3");
  EXPECT_TRUE(steering_telemetry_send_manual_pop_event(&arg));
  const GeoInfo fresh("FR", 48.8, 2.3);
  t.sendGeoInfoUpdateEvent(nullptr, fresh);
  EXPECT_FALSE(steering_telemetry_send_location_prohibited_event("DE", "CN", ""));
  EXPECT_TRUE(steering_telemetry_send_location_prohibited_event("DE", "CN", "pop-bjs"));
  EXPECT_TRUE(steering_telemetry_send_segment_update_event(1, 2, "", "seg-2"));

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(withTelemetryMgr([&](TelemetryMgrCallbacks& m) { bytes = m.storage().packData(); }));
  const auto ev = steeringEvents(bytes);
  ASSERT_EQ(ev.size(), 10u);
  const std::vector<int> types = {EV(STEERING_DISCOVERY), EV(STEERING_DISCOVERY), EV(STEERING_DISCOVERY),
                                  EV(STEERING_DISCOVERY), EV(STEERING_DISCOVERY), EV(CHINA_PROBING_VIOLATION),
                                  EV(MANUAL_POP),         EV(GEOINFO_UPDATE),     EV(LOCATION_PROHIBITED),
                                  EV(SEGMENT_UPDATE)};
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(static_cast<int>(ev[i].event_type()), types[i]) << i;
    ASSERT_EQ(ev[i].extra_data_size(), 1) << i;
  }
  const auto& seg = ev[0].extra_data(0).segment_report();
  EXPECT_EQ(seg.id(), 7u);
  EXPECT_EQ(seg.uuid(), "seg-uuid");
  EXPECT_TRUE(seg.default_fb());
  EXPECT_FALSE(seg.has_url());
  EXPECT_FALSE(seg.has_server_error_code());
  const auto& seg2 = ev[1].extra_data(0).segment_report();
  EXPECT_EQ(seg2.url(), "https://segments.test/s.json");
  EXPECT_EQ(seg2.server_error_code(), 404u);
  EXPECT_FALSE(seg2.has_invalid_file() || seg2.has_outdated_fb() || seg2.has_default_fb() || seg2.has_hardcoded_fb());
  const auto& geo = ev[2].extra_data(0).geoinfo_report();
  EXPECT_EQ(geo.url(), "https://geo.test/");
  EXPECT_FALSE(geo.has_server_error_code());
  EXPECT_EQ(geo.timeout_sec(), 5u);
  EXPECT_TRUE(geo.external_fb());
  const auto& lim = ev[3].extra_data(0).country_limitations_report();
  EXPECT_EQ(lim.url(), "https://limits.test/");
  EXPECT_EQ(lim.server_error_code(), 500u);
  EXPECT_TRUE(lim.hardcoded_fb());
  EXPECT_FALSE(lim.has_invalid_file());

  const auto& rep = ev[4].extra_data(0).steering_report();
  EXPECT_EQ(rep.segment_id(), 9u);
  EXPECT_EQ(rep.geoinfo().country_code(), "DE");
  EXPECT_DOUBLE_EQ(rep.geoinfo().latitude(), 50.1);
  EXPECT_EQ(rep.steering_args().num_candidates(), 10u);
  EXPECT_EQ(rep.steering_args().distance_weight_0_to_100(), 30);
  EXPECT_FALSE(rep.steering_args().is_sa_pop_selection_flow());
  EXPECT_TRUE(rep.has_private_pops());
  EXPECT_FALSE(rep.has_connected_pop_name());
  ASSERT_EQ(rep.final_pops_size(), 2);
  const auto& p0 = rep.final_pops(0);
  EXPECT_EQ(p0.address(), "198.18.1.1");
  EXPECT_EQ(p0.name(), "pop-fra");
  EXPECT_EQ(p0.country_code(), "DE");
  EXPECT_EQ(p0.final_penalty(), 17u);
  EXPECT_DOUBLE_EQ(p0.weighted_penalty(), 0.25);
  EXPECT_TRUE(p0.is_private());
  EXPECT_EQ(p0.probe_retry_count(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(p0.probe_rtt_per_retry().begin(), p0.probe_rtt_per_retry().end()),
            (std::vector<uint32_t>{11, 12, 13}));
  const auto& p1 = rep.final_pops(1);
  EXPECT_FALSE(p1.has_name());
  EXPECT_FALSE(p1.has_country_code());
  EXPECT_EQ(p1.final_penalty(), kSteeringNoPenalty);
  EXPECT_EQ(p1.probe_retry_count(), 1u);  // one attempt: no per-attempt RTTs
  EXPECT_EQ(p1.probe_rtt_per_retry_size(), 0);

  EXPECT_EQ(ev[5].extra_data(0).n_china_probe_violations(), 2u);
  EXPECT_EQ(ev[6].extra_data(0).manual_pop(), "198.18.3.3");
  EXPECT_EQ(ev[7].extra_data(0).geoinfo_update().geoinfo_new().country_code(), "FR");
  EXPECT_FALSE(ev[7].extra_data(0).geoinfo_update().has_geoinfo_old());
  const auto& lp = ev[8].extra_data(0).location_prohibited();
  EXPECT_EQ(lp.client_country_code(), "DE");
  EXPECT_EQ(lp.pop_country_code(), "CN");
  EXPECT_EQ(lp.pop_name(), "pop-bjs");
  const auto& su = ev[9].extra_data(0).segment_update();
  EXPECT_EQ(su.segment_id_old(), 1u);
  EXPECT_EQ(su.segment_id_new(), 2u);
  EXPECT_FALSE(su.has_segment_uuid_old());
  EXPECT_EQ(su.segment_uuid_new(), "seg-2");

  telemetry_mgr_before_context_destroyed();
  telemetry_mgr_cleanup();
  enable_telemetry_mgr(false);
}

// With the manager off the legacy front gets the events, and the
// notification carries the last candidates report; a refused record is
// freed by the sender (nothing leaks under the sanitizers).
TEST(SteeringTelemetryRecords, LegacyFrontKeepsTheLastReport) {
  enable_telemetry_mgr(false);
  EXPECT_FALSE(steering_telemetry_send_candidates_report(twoPops()));  // no front at all: refused and freed
  zavo::zavolib::legacyTelemetrySetClock(std::make_shared<zavo::test::FakeTelemetryClock>(1000));
  telemetry_init();
  EXPECT_TRUE(steering_telemetry_send_candidates_report(twoPops()));
  std::vector<uint8_t> bytes;
  pn::ClientNotifications n;
  ASSERT_TRUE(withLegacyTelemetry([&](TelemetryMgrCallbacks& m) { bytes = m.storage().packData(); }));
  ASSERT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_TRUE(n.has_steering_report());
  EXPECT_EQ(n.steering_report().final_pops_size(), 2);
  const auto ev = steeringEvents(bytes);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].extra_data(0).steering_report().final_pops(0).name(), "pop-fra");
  telemetry_close_thread();
  zavo::zavolib::legacyTelemetrySetClock(nullptr);
}

}  // namespace
