// Candidate probing: one TXT status query to every candidate in parallel,
// the penalties from the answers, the port and NAT64 fallbacks, and the
// geolocation correction from the PoPs' view of the client.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "discovery/pop_discovery.hpp"
#include "steering/steering.hpp"
#include "discovery/zavo_dns.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

std::string ipText(uint32_t ipNet) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ipNet;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// What the two query callbacks work on; one per probing pass.
struct ProbeRun {
  const steering_probe_args* args;
  const char* clientCc;
  steering_candidate* candidates;
  uint32_t count;
  uint32_t fixedRtt;
  uint32_t accepted = 0;
  uint8_t prohibited = 0;
  uint32_t agree = 0, disagree = 0;
};

bool ccEqual(const char* a, const char* b) {
  const bool ea = a == nullptr || a[0] == '\0';
  const bool eb = b == nullptr || b[0] == '\0';
  if (ea || eb) return ea && eb;
  return strcasecmp(a, b) == 0;
}

uint32_t maxRtt(const steering_probe_args& a) { return a.max_rtt_ms == 0 ? 1000 : a.max_rtt_ms; }

void answerCb(int index, const sockaddr_storage* /*addr*/, int rttMs, const dns_answer_rr* answers, int count,
              void* user, int /*fd*/) {
  auto* run = static_cast<ProbeRun*>(user);
  if (run == nullptr || index < 0 || static_cast<uint32_t>(index) >= run->count) return;
  steering_candidate& c = run->candidates[index];
  const std::string ip = ipText(c.ip);
  if (answers == nullptr || count <= 0) {
    ZLOG(steering, 3, "No answer from candidate: %s", ip.c_str());
    c.status = STEERING_CANDIDATE_ERROR;
    return;
  }
  c.status = STEERING_CANDIDATE_OK;
  const uint32_t rtt = run->fixedRtt != 0 ? run->fixedRtt : static_cast<uint32_t>(std::max(rttMs, 0));
  c.rtt = rtt;
  const dns_answer_rr* txt = nullptr;
  for (int i = 0; i < count; ++i) {
    if (answers[i].type == DNS_RR_TYPE__TXT && answers[i].txt != nullptr) {
      txt = &answers[i];
      break;
    }
    ZLOG(steering, 1, "non text answer: %s", ip.c_str());
  }
  if (txt == nullptr) return;
  std::string popAddress;
  if (!steering_parse_status_answer(txt->txt, txt->txt_len, c, popAddress)) {
    ZLOG(steering, 3, "malformed answer from candidate: %s", ip.c_str());
    c.status = STEERING_CANDIDATE_MALFORMED;
    return;
  }
  if (run->args->check_pop_geo_response) {
    if (strcmp(c.client_cc_by_pop, "!!") == 0) {
      ZLOG(steering, 2, "Probing returned cc %s, will ignore it", c.client_cc_by_pop);
    } else if (ccEqual(c.client_cc_by_pop, run->clientCc)) {
      ++run->agree;
    } else {
      ZLOG(steering, 2, "Client cc is %s, but probing returned cc %s", run->clientCc, c.client_cc_by_pop);
      ++run->disagree;
    }
  }
  if (!steering_location_restrictions_hardcoded_is_candidate_allowed(c.client_cc_by_pop, c.pop_cc)) {
    c.status = STEERING_CANDIDATE_ERROR;
    ZLOG(steering, 3, "Candidate %s is prohibited due to location restrictions", c.pop_name);
    if (run->prohibited < 255) ++run->prohibited;
  }
  in_addr answered{};
  if (inet_pton(AF_INET, popAddress.c_str(), &answered) != 1 || answered.s_addr != c.ip) {
    ZLOG(steering, 3, "malformed (2) answer from candidate: %s", ip.c_str());
    c.status = STEERING_CANDIDATE_MALFORMED;
    return;
  }
  if (rtt > maxRtt(*run->args)) {
    ZLOG(steering, 3, "too distant answer from candidate: %s, rtt:%u res:%u", ip.c_str(), rtt, maxRtt(*run->args));
    c.status = STEERING_CANDIDATE_TOO_DISTANT;
    return;
  }
  if (c.pop_status == 4 || c.pop_status == 5) {
    ZLOG(steering, 2, "candidate: %s is not in a valid state: %d", ip.c_str(), c.pop_status);
    c.status = STEERING_CANDIDATE_BAD_POP_SERVICE_STATUS;
    return;
  }
  c.penalty = steering_candidate_penalty(c, rtt);
  ZLOG(steering, 1,
       "Candidate %s %s: status=%u, rtt=%u, pop_penalty=%d, pop_load_penalty=%d, pop_cc=%s, location_bonus_rtt=%u, "
       "penalty=%u same_cc=%d",
       c.pop_name, ip.c_str(), c.status, rtt, c.pop_penalty, c.pop_load_penalty, c.pop_cc,
       c.location != nullptr ? c.location->bonus_rtt : 0u, c.penalty, c.foreign ? 0 : 1);
  ++run->accepted;
}

void betterRttCb(int index, const sockaddr_storage* /*addr*/, int rttMs, void* user) {
  auto* run = static_cast<ProbeRun*>(user);
  if (run == nullptr) {
    ZLOG(steering, 4, "Null context");
    return;
  }
  if (index < 0 || static_cast<uint32_t>(index) >= run->count) {
    ZLOG(steering, 4, "Invalid req_index %d, n_candidates=%u", index, run->count);
    return;
  }
  steering_candidate& c = run->candidates[index];
  const uint32_t rtt = run->fixedRtt != 0 ? run->fixedRtt : static_cast<uint32_t>(std::max(rttMs, 0));
  if (rtt > maxRtt(*run->args)) {
    ZLOG(steering, 3, "too distant answer from candidate: %s, rtt:%u res:%u", ipText(c.ip).c_str(), rtt,
         maxRtt(*run->args));
    c.status = STEERING_CANDIDATE_TOO_DISTANT;
    return;
  }
  c.rtt = rtt;
  c.penalty = steering_candidate_penalty(c, rtt);
  ZLOG(steering, 2, "Rtt is updated for candidate: %s, rtt:%u", ipText(c.ip).c_str(), rtt);
}

}  // namespace

std::string steering_probe_query_name() {
  const DiscoveryNames& names = discoveryNames();
  const DiscoveryNames::Formation* f = names.byChar('\0');
  return names.statusLabel + "." + (f != nullptr ? f->domain : std::string("discovery.zavo.net"));
}

bool steering_parse_status_answer(const char* text, size_t len, steering_candidate& c, std::string& popAddress) {
  char buf[1024];
  len = std::min(len, sizeof buf - 1);
  memcpy(buf, text, len);
  buf[len] = '\0';
  char addr[500] = {}, popCc[3] = {}, clientCc[3] = {}, name[500] = {};
  int status = 0, penalty = 0, e0 = 0, e1 = 0, e2 = 0, loadPenalty = 0;
  const int n = sscanf(buf, "%499s %d %2s %2s %d %d %d %d %499s %d", addr, &status, popCc, clientCc, &penalty, &e0,
                       &e1, &e2, name, &loadPenalty);
  if (n < 10) return false;
  popAddress = addr;
  c.pop_status = status;
  memcpy(c.pop_cc, popCc, sizeof c.pop_cc);
  memcpy(c.client_cc_by_pop, clientCc, sizeof c.client_cc_by_pop);
  c.pop_penalty = penalty;
  c.pop_extra[0] = e0;
  c.pop_extra[1] = e1;
  c.pop_extra[2] = e2;
  memcpy(c.pop_name, name, sizeof c.pop_name);
  c.pop_load_penalty = loadPenalty;
  return true;
}

int Steering::probeCandidates(const steering_probe_args& args, const char* clientCc, uint32_t count,
                              steering_candidate* candidates, bool& useIpv6, const SteeringSegment* segment) {
  if (cfg_.fixedRtt != 0) ZLOG(steering, 4, "Using fixed RTT for probing: %u", cfg_.fixedRtt);
  const uint32_t queried = std::min<uint32_t>(count, MAX_QUERIES);
  std::vector<sockaddr_storage> targets(queried);
  for (uint32_t i = 0; i < count; ++i) {
    candidates[i].penalty = kSteeringNoPenalty;
    if (i >= queried) continue;
    convert_ipv4_to_sockaddr(candidates[i].ip, args.port, &targets[i]);
    useIpv6 = test_nat64_and_convert_if_needed(cfg_.nat64, &targets[i], useIpv6, &zavo_log_steering,
                                               "steering probe");
  }
  ProbeRun run{&args, clientCc, candidates, count, args.fixed_rtt};
  std::vector<dns_retry_tracking> track(queried);
  const std::string name = steering_probe_query_name();
  const uint8_t retries = args.probe_retries == 0 ? 3 : args.probe_retries;
  const uint32_t timeout = args.query_timeout_sec == 0 ? 5 : args.query_timeout_sec;
  const int rc = zavo_dns_query_with_retries(targets.data(), static_cast<int>(queried), name.c_str(),
                                             DNS_RR_TYPE__TXT, timeout, retries, answerCb, betterRttCb, true,
                                             args.source ? &*args.source : nullptr, &run, track.data());
  for (uint32_t i = 0; i < queried; ++i) {
    steering_candidate& c = candidates[i];
    c.probe_retry_count = track[i].rounds;
    if (track[i].rounds >= 2) {
      for (uint32_t r = 0; r < std::min<uint32_t>(track[i].rounds, MAX_DNS_PROBE_RETRIES); ++r) {
        c.probe_rtt_per_retry[r] = track[i].round_rtt_ms[r] > 0 ? static_cast<uint32_t>(track[i].round_rtt_ms[r]) : 0;
      }
    }
  }
  if (run.prohibited > 0 && telemetry_ != nullptr) telemetry_->sendChinaProbingViolationEvent(run.prohibited);
  if (rc != 0) {
    ZLOG(steering, 4, "zavo_dns_query failed with error=%s", zavo_get_error_string(rc));
    return std::abs(rc);
  }
  if (args.check_pop_geo_response && run.disagree > 0) {
    if (run.agree > 0) {
      ZLOG(steering, 3, "POPs have conflicting CCs (%u agree, %u disagree with client CC '%s'), keeping client CC",
           run.agree, run.disagree, clientCc);
    } else if (!geoRetryDone_) {
      ZLOG(steering, 3, "All %u POPs disagree with client CC '%s', updating geoinfo and retrying", run.disagree,
           clientCc);
      geoinfoUpdateFromPopCcReply(segment, count, candidates);
      geoRetryDone_ = true;
      return ERR_UPDATE_GEOINFO;
    } else {
      ZLOG(steering, 3, "All %u POPs disagree with client CC '%s' on retry, ignoring and continuing", run.disagree,
           clientCc);
    }
  }
  if (!args.skip_sort) {
    steering_compute_weighted_penalties(candidates, count, args.distance_weight, args.penalty_ms_to_distance_km);
    steering_sort_candidates(candidates, count, args.country_prioritise_max_rtt, args.country_preferred_max_rtt_diff);
  }
  if (run.accepted == 0) return ERR_UNKNOWN;
  ZLOG(steering, 2, "Sorted candidates:");
  for (uint32_t i = 0; i < std::min(run.accepted, count); ++i) {
    const steering_candidate& c = candidates[i];
    ZLOG(steering, 2, "%u: %s, %s, penalty=%u, weighted_penalty=%.3f, status=%u (same_cc:%d; is_private:%d)", i,
         c.pop_name, ipText(c.ip).c_str(), c.penalty, c.weighted_penalty, c.status, c.foreign ? 0 : 1, c.is_private);
  }
  return 0;
}

int Steering::performProbing(const char* clientCc, uint32_t count, steering_candidate* candidates,
                             const SteeringSegment* segment, bool& probed) {
  probed = false;
  steering_probe_args args;
  args.fixed_rtt = cfg_.fixedRtt;
  args.country_prioritise_max_rtt = cfg_.countryPrioritiseMaxRtt;
  args.country_preferred_max_rtt_diff = cfg_.countryPreferredMaxRttDiff;
  args.distance_weight = steering_distance_weight(cfg_.distanceWeight0to100);
  args.penalty_ms_to_distance_km = cfg_.penaltyMsToDistanceKm;
  args.check_pop_geo_response = cfg_.checkPopGeoResponse;
  args.probe_retries = cfg_.probeRetries == 0 ? 3 : cfg_.probeRetries;
  args.source = cfg_.probeSource;

  char cc[3] = {};
  for (size_t i = 0; i < 2 && clientCc != nullptr && clientCc[i] != '\0'; ++i)
    cc[i] = static_cast<char>(toupper(static_cast<unsigned char>(clientCc[i])));
  uint16_t ports[2] = {cfg_.primaryPort, cfg_.secondaryPort};
  if (cfg_.altPortCountries.count(cc) != 0) {
    ZLOG(steering, 2, "Swapping primary and secondary DTLS ports based on country configuration: %s", cc);
    std::swap(ports[0], ports[1]);
  }
  int result = 0;
  bool useIpv6 = false;
  bool convertedInPass1 = false;
  for (int pass = 0; pass < 2 && !probed; ++pass) {
    if (pass == 1) {
      if (convertedInPass1 || !can_use_ipv6(cfg_.nat64)) break;
      useIpv6 = true;
    }
    for (int p = 0; p < 2; ++p) {
      args.port = htons(ports[p]);
      bool v6 = useIpv6;
      const int rc = probeCandidates(args, cc, count, candidates, v6, segment);
      if (pass == 0 && v6) convertedInPass1 = true;
      if (rc == 0) {
        probed = true;
        useIpv6 = v6;
        if (ports[p] == cfg_.secondaryPort && cfg_.secondaryPort != cfg_.primaryPort) {
          ZLOG(steering, 1, "Probing succeeded with secondary port");
          std::swap(cfg_.primaryPort, cfg_.secondaryPort);
        }
        break;
      }
      if (zavo_error_is_critical_error(rc)) {
        ZLOG(steering, 4, "%s returned critical error=%s, aborting", "steering_probe_candidates",
             zavo_get_error_string(rc));
        return rc;
      }
      ZLOG(steering, 3, "%s failed on %s port with error=%s", "steering_probe_candidates",
           ports[p] == cfg_.primaryPort ? "PRIMARY" : "SECONDARY", zavo_get_error_string(rc));
    }
  }
  if (probed && useIpv6 && cfg_.nat64 != nullptr && cfg_.nat64->state != NAT64_STATE_NONE) {
    ZLOG(steering, 2, "%s connected. Setting last_success_connection to IPv6", "steering_probe_candidates");
    cfg_.nat64->option = 2;
  }
  return result;
}

void Steering::geoinfoUpdateFromPopCcReply(const SteeringSegment* segment, uint32_t count,
                                           const steering_candidate* candidates) {
  if (segment == nullptr || probeGeo_ == nullptr) {
    ZLOG(steering, 3, "Cannot update geoinfo: missing segment or geo_info reference");
    return;
  }
  const steering_candidate* first = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (candidates[i].client_cc_by_pop[0] != '\0' && strcmp(candidates[i].client_cc_by_pop, "!!") != 0) {
      first = &candidates[i];
      break;
    }
  }
  if (first == nullptr) {
    ZLOG(steering, 3, "No valid POP CC found to update geoinfo");
    return;
  }
  const char* cc = first->client_cc_by_pop;
  ZLOG(steering, 2, "Using country '%s' from first valid candidate response", cc);
  const SteeringLocation* chosen = nullptr;
  uint32_t found = 0;
  for (const auto& loc : segment->locations) {
    if (strcasecmp(loc.country, cc) != 0) continue;
    ZLOG(steering, 1, "Found location '%s' with CC '%s' at (%.4f, %.4f)", loc.name.c_str(), loc.country, loc.latitude,
         loc.longitude);
    if (chosen == nullptr) chosen = &loc;
    ++found;
  }
  if (chosen == nullptr) {
    ZLOG(steering, 3, "No location found with CC '%s' in segment, cannot update geoinfo", cc);
    return;
  }
  if (found > 1) {
    ZLOG(steering, 2, "Found %u locations with CC '%s', choosing first: '%s'", found, cc, chosen->name.c_str());
  }
  GeoInfo& g = *probeGeo_;
  g.country[0] = static_cast<char>(toupper(static_cast<unsigned char>(cc[0])));
  g.country[1] = static_cast<char>(toupper(static_cast<unsigned char>(cc[1])));
  g.country[2] = '\0';
  g.latitude = chosen->latitude;
  g.longitude = chosen->longitude;
  g.valid = true;
  ZLOG(steering, 2, "Updated geoinfo to CC '%s' with coordinates (%.4f, %.4f) from location '%s'", g.country,
       g.latitude, g.longitude, chosen->name.c_str());
  steering_save_geoinfo(cfg_.workFolder.c_str(), &g);
  geoCorrected_ = true;
}

}  // namespace zavo::zavolib
