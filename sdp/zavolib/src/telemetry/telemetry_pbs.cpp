// Telemetry records: wrappers, extra-data builders and release functions.
#include "telemetry/telemetry_pbs.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dem_endpoint_telemetry.pb-c.h"
#include "dns_relay_telemetry.pb-c.h"
#include "zavo_rt/rt_time.hpp"
#include "base/zavo_utils.h"

#define TLOG(desc, lvl, ...) zavo_log_emit((desc), (lvl), __func__, __LINE__, __VA_ARGS__)

namespace zavo::zavolib::pbs {

namespace {

template <typename T>
T* allocRecord(void (*init)(T*)) {
  auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (r != nullptr) init(r);
  return r;
}

void freeGeoInfo(Proto__ClientNotifications__GeoInfo* g) {
  if (g == nullptr) return;
  std::free(g->country_code);
  std::free(g);
}

void freeSteeringCandidateTexts(Proto__ClientNotifications__SteeringCandidatePop* p) {
  if (p == nullptr) return;
  std::free(p->address);
  std::free(p->name);
  std::free(p->country_code);
  std::free(p->probe_rtt_per_retry);
}

void freeSteeringReport(Proto__ClientNotifications__ClientSteeringReport* r) {
  if (r->final_pops != nullptr) {
    for (size_t i = 0; i < r->n_final_pops; ++i) freeSteeringCandidateTexts(r->final_pops[i]);
    // The builders allocate the final-PoP records as one block, reached
    // through the first entry.
    if (r->n_final_pops > 0) std::free(r->final_pops[0]);
    std::free(r->final_pops);
  }
  freeGeoInfo(r->geoinfo);
  std::free(r->connected_pop_name);
  std::free(r->connected_pop_ip);
  std::free(r->steering_args);
  std::free(r);
}

}  // namespace

// ------------------------------------------------------------- free functions

void detail::telemetryFreeCandidatePops(PbCandidatePop** pops, size_t count) {
  if (pops == nullptr) return;
  for (size_t i = 0; i < count; ++i) std::free(pops[i]);
  std::free(pops);
}

void telemetryFreeDnsPopDiscoveryResult(PbDnsPopDiscoveryResult* r) {
  if (r == nullptr) return;
  detail::telemetryFreeCandidatePops(r->final_pops, r->n_final_pops);
  std::free(r);
}

void telemetryFreeConnectionCacheReport(PbConnCacheReport* r) {
  if (r == nullptr) return;
  if (r->checks != nullptr) {
    for (size_t i = 0; i < r->n_checks; ++i) std::free(r->checks[i]);
    std::free(r->checks);
  }
  std::free(r);
}

void telemetryFreeSteeringConnectResult(PbSteeringConnectResult* r) {
  if (r == nullptr) return;
  freeSteeringCandidateTexts(r->candidate);
  std::free(r->candidate);
  std::free(r);
}

void telemetryFreeOfficeModeWsData(PbOfficeModeWsData* r) {
  if (r == nullptr) return;
  std::free(r->error);
  std::free(r);
}

void telemetryFreePhaseStep(PbPhaseStep* r) {
  if (r == nullptr) return;
  std::free(r->component);
  std::free(r->function_name);
  std::free(r->message);
  std::free(r);
}

void telemetryFreeChainPhase(PbChainPhase* r) {
  if (r == nullptr) return;
  std::free(r->name);
  if (r->steps != nullptr) {
    for (size_t i = 0; i < r->n_steps; ++i) telemetryFreePhaseStep(r->steps[i]);
    std::free(r->steps);
  }
  if (r->phases != nullptr) {
    for (size_t i = 0; i < r->n_phases; ++i) telemetryFreeChainPhase(r->phases[i]);
    std::free(r->phases);
  }
  std::free(r);
}

void telemetryFreeChain(PbChain* r) {
  if (r == nullptr) return;
  std::free(r->summary);
  std::free(r->formatted_details);
  if (r->phases != nullptr) {
    for (size_t i = 0; i < r->n_phases; ++i) telemetryFreeChainPhase(r->phases[i]);
    std::free(r->phases);
  }
  std::free(r);
}

void freeExtraData(log_desc* log, PbExtraData* e) {
  if (e == nullptr) return;
  std::vector<const char*> freed;
  auto note = [&](const char* name) { freed.push_back(name); };
  if (e->preflight_checks_report != nullptr) {
    std::free(e->preflight_checks_report);
    note("preflight_checks_report");
  }
  if (auto* r = e->segment_report) {
    std::free(r->uuid);
    std::free(r->url);
    std::free(r);
    note("segment_report");
  }
  if (auto* r = e->geoinfo_report) {
    std::free(r->url);
    std::free(r);
    note("geoinfo_report");
  }
  if (auto* r = e->country_limitations_report) {
    std::free(r->url);
    std::free(r);
    note("country_limitations_report");
  }
  if (e->steering_report != nullptr) {
    freeSteeringReport(e->steering_report);
    note("steering_report");
  }
  if (e->manual_pop != nullptr) {
    std::free(e->manual_pop);
    note("manual_pop");
  }
  if (auto* r = e->geoinfo_update) {
    freeGeoInfo(r->geoinfo_new);
    freeGeoInfo(r->geoinfo_old);
    std::free(r);
    note("geoinfo_update");
  }
  if (auto* r = e->location_prohibited) {
    std::free(r->client_country_code);
    std::free(r->pop_country_code);
    std::free(r->pop_name);
    std::free(r);
    note("location_prohibited");
  }
  if (auto* r = e->segment_update) {
    std::free(r->segment_uuid_old);
    std::free(r->segment_uuid_new);
    std::free(r);
    note("segment_update");
  }
  if (e->dns_pop_discovery_result != nullptr) {
    telemetryFreeDnsPopDiscoveryResult(e->dns_pop_discovery_result);
    note("dns_pop_discovery_result");
  }
  // Owned by the event's shared time information: only noted.
  if (e->client_time_info != nullptr) note("client_time_info");
  if (e->client_connection_cache_report != nullptr) {
    telemetryFreeConnectionCacheReport(e->client_connection_cache_report);
    note("client_connection_cache_report");
  }
  if (e->dns_relay_telemetry != nullptr) {
    proto__dns_relay_telemetry__dns_relay_telemetry__free_unpacked(e->dns_relay_telemetry, nullptr);
    note("dns_relay_telemetry");
  }
  if (e->dem_endpoint_telemetry != nullptr) {
    proto__dem_endpoint_telemetry__dem_endpoint_telemetry__free_unpacked(e->dem_endpoint_telemetry, nullptr);
    note("dem_endpoint_telemetry");
  }
  if (auto* r = e->upgrade_event_data) {
    std::free(r->upgrade_details);
    std::free(r->upgrade_version);
    std::free(r->upgrade_download_url);
    std::free(r->upgrade_mode_old);
    std::free(r->upgrade_mode_new);
    std::free(r);
    note("upgrade_event_data");
  }
  if (e->crash_dump_data != nullptr) {
    std::free(e->crash_dump_data);
    note("crash_dump_data");
  }
  if (e->office_mode_notification_ws_data != nullptr) {
    telemetryFreeOfficeModeWsData(e->office_mode_notification_ws_data);
    note("office_mode_notification_ws_data");
  }
  if (e->network_id != nullptr) {
    std::free(e->network_id);
    note("network_id_telemetry");
  }
  if (e->detailed_failure_reason != nullptr) {
    telemetryFreeChain(e->detailed_failure_reason);
    note("detailed_failure_reason");
  }
  if (e->steering_connect_result != nullptr) {
    telemetryFreeSteeringConnectResult(e->steering_connect_result);
    note("steering_connect_result");
  }
  if (auto* r = e->upload_logs_event_data) {
    std::free(r->upload_url);
    std::free(r->curl_error);
    std::free(r);
    note("upload_logs_event_data");
  }
  if (e->auth_browser_data != nullptr) {
    std::free(e->auth_browser_data);
    note("auth_browser_data");
  }
  if (e->recovery_mode_entered_data != nullptr) {
    std::free(e->recovery_mode_entered_data);
    note("recovery_mode_entered_data");
  }
  if (freed.size() > 1) {
    std::string names;
    for (const char* n : freed) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    TLOG(log, 3, "%s: telemetry event: multiple extra_data fields are freed: %s", __func__, names.c_str());
  }
  std::free(e);
}

ExtraDataHolder allocExtraData(log_desc* log) {
  return ExtraDataHolder(allocRecord(proto__client_notifications__client_event_extra_data__init),
                         ExtraDataDeleter{true, log});
}

// ------------------------------------------------------------------ records

ClientError::ClientError(const ClientError& o) : PbClientErrors() {
  reset();
  has_general_error = o.has_general_error;
  general_error = o.general_error;
  has_legacy_errors = o.has_legacy_errors;
  legacy_errors = o.legacy_errors;
  has_zavod_errors = o.has_zavod_errors;
  zavod_errors = o.zavod_errors;
}

ClientError& ClientError::operator=(ClientError other) noexcept {
  swap(other);
  return *this;
}

void ClientError::swap(ClientError& o) noexcept {
  std::swap(has_general_error, o.has_general_error);
  std::swap(general_error, o.general_error);
  std::swap(has_legacy_errors, o.has_legacy_errors);
  std::swap(legacy_errors, o.legacy_errors);
  std::swap(has_zavod_errors, o.has_zavod_errors);
  std::swap(zavod_errors, o.zavod_errors);
}

void ClientError::reset() {
  proto__client_notifications__client_errors__init(this);
  ZAVO_ASSERT(proto__client_notifications__client_errors__descriptor.n_fields == 3,
              "ClientErrors is expected to have 3 fields");
}

void ClientUserInfo::reset() {
  proto__client_notifications__client_user_info__init(this);
  ZAVO_ASSERT(proto__client_notifications__client_user_info__descriptor.n_fields == 3,
              "ClientUserInfo is expected to have 3 fields");
}

ClientStats::ClientStats() : PbClientStats() {
  proto__client_notifications__client_stats__init(this);
  ZAVO_ASSERT(proto__client_notifications__client_stats__descriptor.n_fields == 1,
              "ClientStats is expected to have 1 field");
}

void ClientStats::initListOfItems() {
  records_.clear();
  records_.reserve(items_.size());
  for (const auto& [id, value] : items_) {
    PbClientStatsItem item;
    proto__client_notifications__client_stats_item__init(&item);
    item.has_id = true;
    item.id = id;
    item.has_value = true;
    item.value = value;
    records_.push_back(item);
  }
  pointers_.clear();
  for (auto& r : records_) pointers_.push_back(&r);
  n_stats = pointers_.size();
  stats = pointers_.empty() ? nullptr : pointers_.data();
}

ClientTimeInformationElement::ClientTimeInformationElement() : PbTimeInformationElement() {
  proto__client_time__client_time_information_element__init(this);
}

void ClientTimeInformationElement::setName(std::string name) {
  if (name.empty()) {
    name_.clear();
    event_name = nullptr;
    return;
  }
  name_ = std::move(name);
  event_name = name_.data();
}

ClientTimeInformation::ClientTimeInformation() : PbTimeInformation() {
  proto__client_time__client_time_information__init(this);
}

void ClientTimeInformation::prepareAddElement(std::unique_ptr<ClientTimeInformationElement> element) {
  pending_ = std::move(element);
}

void ClientTimeInformation::addSubmodule(std::shared_ptr<ClientTimeInformation> info) {
  if (!pending_) return;
  pending_->submoduleRef_ = std::move(info);
  pending_->submodule = pending_->submoduleRef_.get();
}

void ClientTimeInformation::completeAddElement() {
  if (!pending_) return;
  elements_.push_back(std::move(pending_));
}

void ClientTimeInformation::finalize(uint64_t totalMs) {
  if (elements_.empty()) return;
  pointers_.clear();
  for (auto& e : elements_) pointers_.push_back(e.get());
  n_list = pointers_.size();
  list = pointers_.data();
  total_duration_ms = totalMs;
}

ClientEvent::ClientEvent(log_desc* log, Proto__ClientNotifications__EventType t) : PbClientEvent(), log_(log) {
  proto__client_notifications__client_event__init(this);
  has_event_type = true;
  event_type = t;
  has_epoch_time_ms = true;
  epoch_time_ms = zavo::rt::getMillisecondsSinceEpoch64();
}

ClientEvent::~ClientEvent() { freeExtraData(); }

bool ClientEvent::setError(const PbClientErrors* errors) {
  error_.reset();
  client_error = nullptr;
  if (errors == nullptr || !errors->has_general_error) return false;
  auto fresh = std::make_unique<ClientError>();
  bool copied = false;
  if (errors->has_legacy_errors && errors->legacy_errors != 0) {
    fresh->has_legacy_errors = true;
    fresh->legacy_errors = errors->legacy_errors;
    has_error_code = true;
    error_code = errors->legacy_errors;
    copied = true;
  }
  if (errors->has_zavod_errors && errors->zavod_errors != 0) {
    fresh->has_zavod_errors = true;
    fresh->zavod_errors = errors->zavod_errors;
    has_error_code = true;
    error_code = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_OK;
    copied = true;
  }
  if (!copied) return false;
  fresh->has_general_error = true;
  fresh->general_error = errors->general_error;
  error_ = std::move(fresh);
  client_error = error_.get();
  return true;
}

void ClientEvent::setExtraData(ExtraDataHolder holder) {
  freeExtraData();
  if (!holder) return;
  auto** array = static_cast<PbExtraData**>(std::calloc(1, sizeof(PbExtraData*)));
  if (array == nullptr) {
    TLOG(log_, 4, "Failed to allocate Extra Data array");
    return;  // the holder frees the record, or not, by its owner flag
  }
  array[0] = holder.release();
  extra_data = array;
  n_extra_data = 1;
}

void ClientEvent::setClientTimeInformation(std::shared_ptr<ClientTimeInformation> info) {
  freeExtraData();
  timeInfo_ = std::move(info);
  if (!timeInfo_) return;
  auto* extra = allocRecord(proto__client_notifications__client_event_extra_data__init);
  if (extra == nullptr) {
    TLOG(log_, 4, "Failed to allocate extra data protobuf");
    return;
  }
  extra->client_time_info = timeInfo_.get();
  auto** array = static_cast<PbExtraData**>(std::calloc(1, sizeof(PbExtraData*)));
  if (array == nullptr) {
    std::free(extra);
    TLOG(log_, 4, "Failed to allocate Extra Data array");
    return;
  }
  array[0] = extra;
  extra_data = array;
  n_extra_data = 1;
}

void ClientEvent::freeExtraData() {
  if (extra_data != nullptr) {
    for (size_t i = 0; i < n_extra_data; ++i) pbs::freeExtraData(log_, extra_data[i]);
    std::free(extra_data);
  }
  extra_data = nullptr;
  n_extra_data = 0;
}

// ---------------------------------------------------------------- builders

RecordHolder<PbDnsPopDiscoveryResult> telemetryCreateDnsPopDiscoveryResult(
    log_desc* log, Proto__ClientNotifications__ClientDnsResolveMethod method, bool behindEdgelet,
    const zavo_sorted_pops* sortedPops) {
  RecordHolder<PbDnsPopDiscoveryResult> out(nullptr, telemetryFreeDnsPopDiscoveryResult);
  if (sortedPops == nullptr) {
    TLOG(log, 4, "%s: sortedPops is null", __func__);
    return out;
  }
  const size_t count = sortedPops->count < ZAVO_SORTED_POPS_MAX ? sortedPops->count : ZAVO_SORTED_POPS_MAX;
  PbCandidatePop** pops = nullptr;
  if (count > 0) {
    pops = static_cast<PbCandidatePop**>(std::calloc(count, sizeof(PbCandidatePop*)));
    if (pops == nullptr) {
      TLOG(log, 4, "%s: failed to allocate memory for telemetry candidate pops", __func__);
      return out;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    auto* c = allocRecord(proto__client_notifications__candidate_pop__init);
    if (c == nullptr) {
      TLOG(log, 4, "%s: failed to allocate memory for telemetry candidate pop: idx=%zu", __func__, i);
      detail::telemetryFreeCandidatePops(pops, count);
      return out;
    }
    const zavo_sorted_pop& p = sortedPops->pops[i];
    c->has_address = true;
    c->address = get_ipv4_addr(&p.addr);
    c->has_rtt_ms = true;
    c->rtt_ms = p.rtt_ms;
    c->has_cc1 = true;
    c->cc1 = static_cast<unsigned char>(p.country_code[0]);
    c->has_cc2 = true;
    c->cc2 = static_cast<unsigned char>(p.country_code[1]);
    pops[i] = c;
  }
  auto* r = allocRecord(proto__client_notifications__client_dns_pop_discovery_result__init);
  if (r == nullptr) {
    TLOG(log, 4, "%s: failed to allocate memory for telemetry DNS pop discovery result", __func__);
    detail::telemetryFreeCandidatePops(pops, count);
    return out;
  }
  r->has_resolve_method = true;
  r->resolve_method = method;
  r->has_behind_edgelet = true;
  r->behind_edgelet = behindEdgelet;
  r->final_pops = pops;
  r->n_final_pops = count;
  out.reset(r);
  return out;
}

RecordHolder<PbConnCacheReport> telemetryCreateConnCacheReport(log_desc* log,
                                                               const zavo_telemetry_connection_cache_report& in) {
  RecordHolder<PbConnCacheReport> out(allocRecord(proto__client_notifications__client_connection_cache_report__init),
                                      telemetryFreeConnectionCacheReport);
  if (!out) {
    TLOG(log, 4, "Memory allocation failed.");
    return out;
  }
  out->has_enabled = true;
  out->enabled = in.enabled != 0;
  if (!in.enabled) return out;
  out->has_known_network = true;
  out->known_network = in.known_network != 0;
  out->has_data_is_up_to_date = true;
  out->data_is_up_to_date = in.data_is_up_to_date != 0;
  if (in.checks == nullptr || in.n_checks == 0) return out;
  out->checks = static_cast<PbConnCacheCheck**>(std::calloc(in.n_checks, sizeof(PbConnCacheCheck*)));
  if (out->checks == nullptr) {
    TLOG(log, 4, "Memory allocation failed.");
    out.reset();
    return out;
  }
  out->n_checks = in.n_checks;
  for (size_t i = 0; i < in.n_checks; ++i) {
    auto* c = allocRecord(proto__client_notifications__client_connection_cache_check__init);
    if (c == nullptr) {
      TLOG(log, 4, "Memory allocation failed.");
      out.reset();
      return out;
    }
    c->has_check_type = true;
    c->check_type = static_cast<Proto__ClientNotifications__ConnCacheCheckType>(in.checks[i].check_type);
    c->has_cached_state = true;
    c->cached_state = static_cast<Proto__ClientNotifications__ConnCacheCheckResult>(in.checks[i].cached_state);
    c->has_actual_state = true;
    c->actual_state = static_cast<Proto__ClientNotifications__ConnCacheCheckResult>(in.checks[i].actual_state);
    out->checks[i] = c;
  }
  return out;
}

}  // namespace zavo::zavolib::pbs
