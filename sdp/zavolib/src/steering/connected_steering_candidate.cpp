// ConnectedSteeringCandidate: the steering connect result record.
#include "steering/connected_steering_candidate.hpp"

#include <cstdlib>
#include <cstring>

namespace zavo::zavolib {

namespace {
char* dupText(const std::string& s, bool* ok) {
  if (s.empty()) return nullptr;
  char* d = strdup(s.c_str());
  if (d == nullptr) *ok = false;
  return d;
}
}  // namespace

Proto__ClientNotifications__ClientSteeringConnectResult* ConnectedSteeringCandidate::buildConnectResultProto(
    log_desc* log) const {
  auto* r = static_cast<Proto__ClientNotifications__ClientSteeringConnectResult*>(std::calloc(1, sizeof(Proto__ClientNotifications__ClientSteeringConnectResult)));
  auto* c = static_cast<Proto__ClientNotifications__SteeringCandidatePop*>(std::calloc(1, sizeof(Proto__ClientNotifications__SteeringCandidatePop)));
  uint32_t* rtts = probeRttPerRetry.empty()
                       ? nullptr
                       : static_cast<uint32_t*>(std::calloc(probeRttPerRetry.size(), sizeof(uint32_t)));
  bool ok = r != nullptr && c != nullptr && (probeRttPerRetry.empty() || rtts != nullptr);
  if (ok) {
    proto__client_notifications__client_steering_connect_result__init(r);
    proto__client_notifications__steering_candidate_pop__init(c);
    c->address = dupText(address, &ok);
    c->name = dupText(name, &ok);
    c->country_code = dupText(countryCode, &ok);
  }
  if (!ok) {
    zavo_log_emit(log, 4, __func__, __LINE__, "%s: failed to allocate the steering connect result", __func__);
    if (c != nullptr) {
      std::free(c->address);
      std::free(c->name);
      std::free(c->country_code);
    }
    std::free(rtts);
    std::free(c);
    std::free(r);
    return nullptr;
  }
  r->has_candidate_index = true;
  r->candidate_index = candidateIndex;
  r->has_total_candidates = true;
  r->total_candidates = totalCandidates;
  c->has_rtt = true;
  c->rtt = rtt;
  c->has_pop_penalty = true;
  c->pop_penalty = popPenalty;
  c->has_pop_load_penalty = true;
  c->pop_load_penalty = popLoadPenalty;
  c->has_location_bonus = true;
  c->location_bonus = locationBonus;
  c->has_final_penalty = true;
  c->final_penalty = finalPenalty;
  c->has_weighted_penalty = true;
  c->weighted_penalty = weightedPenalty;
  c->has_pop_status = true;
  c->pop_status = popStatus;
  c->has_is_private = true;
  c->is_private = isPrivate;
  c->has_probe_retry_count = true;
  c->probe_retry_count = static_cast<uint32_t>(probeRttPerRetry.size());
  if (rtts != nullptr) {
    std::memcpy(rtts, probeRttPerRetry.data(), probeRttPerRetry.size() * sizeof(uint32_t));
    c->probe_rtt_per_retry = rtts;
    c->n_probe_rtt_per_retry = probeRttPerRetry.size();
  }
  r->candidate = c;
  return r;
}

}  // namespace zavo::zavolib
