// Telemetry records: errors, statistics, time information, extra-data
// builders and release functions. Run under the asan preset as well: every
// record here is built on the heap and must be released exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_notifications.pb.h"
#include "dem_endpoint_telemetry.pb-c.h"
#include "dem_endpoint_telemetry.pb.h"
#include "steering/connected_steering_candidate.hpp"
#include "telemetry/telemetry_pbs.hpp"

namespace pbs = zavo::zavolib::pbs;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int, const char*, int, const char* msg) { g_lines.emplace_back(msg); }

class TelemetryRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    register_log_desc(&zavo_log_telem_mgr);
    set_file_log_level(0);
    set_ld_level("telem_mgr", 0);
  }
  void TearDown() override {
    set_ld_level("telem_mgr", 2);
    set_file_log_level(1);
    unregister_log_desc(&zavo_log_telem_mgr);
    zavo_register_log_file_callback(nullptr);
  }
  log_desc* log() { return &zavo_log_telem_mgr; }
};

char* dup(const char* s) { return strdup(s); }

template <typename T>
T* alloc(void (*init)(T*)) {
  auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
  init(r);
  return r;
}

// Packs a C record and reads it back with the C++ classes.
template <typename Msg, typename Rec>
Msg roundTrip(const Rec* rec) {
  const size_t n = protobuf_c_message_get_packed_size(&rec->base);
  std::string bytes(n, '\0');
  protobuf_c_message_pack(&rec->base, reinterpret_cast<uint8_t*>(bytes.data()));
  Msg m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

struct ErrorCase {
  const char* name;
  bool general;
  int legacy;  // -1 absent
  int zavod;   // -1 absent
  bool built;
  bool hasErrorCode;
  int errorCode;
};

class SetErrorTable : public TelemetryRecords, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SetErrorTable, BuildsTheClientErrorAndTheEventCode) {
  const ErrorCase& c = GetParam();
  pbs::PbClientErrors in;
  proto__client_notifications__client_errors__init(&in);
  in.has_general_error = c.general;
  in.general_error = PROTO__CLIENT_NOTIFICATIONS__GENERAL_CLIENT_ERROR__ERR_SET;
  if (c.legacy >= 0) {
    in.has_legacy_errors = true;
    in.legacy_errors = static_cast<Proto__ClientNotifications__ClientErrorCode>(c.legacy);
  }
  if (c.zavod >= 0) {
    in.has_zavod_errors = true;
    in.zavod_errors = static_cast<Proto__DtlsCmdV2__VpnUserRegResult>(c.zavod);
  }
  pbs::ClientEvent ev(log(), PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_FAILED);
  EXPECT_EQ(ev.setError(&in), c.built);
  EXPECT_EQ(ev.has_error_code != 0, c.hasErrorCode);
  if (c.hasErrorCode) {
    EXPECT_EQ(static_cast<int>(ev.error_code), c.errorCode);
  }
  if (!c.built) {
    EXPECT_EQ(ev.client_error, nullptr);
    return;
  }
  ASSERT_NE(ev.client_error, nullptr);
  EXPECT_TRUE(ev.client_error->has_general_error);
  EXPECT_EQ(ev.client_error->has_legacy_errors != 0, c.legacy > 0);
  EXPECT_EQ(ev.client_error->has_zavod_errors != 0, c.zavod > 0);
  // The event packs with its error.
  const auto m = roundTrip<proto::client_notifications::ClientEvent>(static_cast<pbs::PbClientEvent*>(&ev));
  EXPECT_TRUE(m.has_client_error());
  EXPECT_TRUE(m.has_epoch_time_ms());
  // A second setError replaces (and releases) the first error.
  EXPECT_FALSE(ev.setError(nullptr));
  EXPECT_EQ(ev.client_error, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetErrorTable,
    ::testing::Values(ErrorCase{"legacy7", true, 7, -1, true, true, 7},
                      ErrorCase{"bothCodes", true, 7, 3, true, true, 0},
                      ErrorCase{"zavodOnly", true, -1, 5, true, true, 0},
                      ErrorCase{"generalAbsent", false, 7, 3, false, false, 0},
                      ErrorCase{"bothZero", true, 0, 0, false, false, 0},
                      ErrorCase{"generalOnly", true, -1, -1, false, false, 0}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST_F(TelemetryRecords, ClientErrorCopiesAndAssigns) {
  pbs::ClientError a;
  a.has_general_error = true;
  a.has_legacy_errors = true;
  a.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_SOCKET;
  pbs::ClientError b(a);
  EXPECT_TRUE(b.has_legacy_errors);
  EXPECT_EQ(b.legacy_errors, PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_SOCKET);
  pbs::ClientError c;
  c = a;
  EXPECT_TRUE(c.has_general_error);
  EXPECT_EQ(c.legacy_errors, a.legacy_errors);
  c.reset();
  EXPECT_FALSE(c.has_general_error);
  EXPECT_TRUE(a.has_general_error);  // the source is untouched
}

TEST_F(TelemetryRecords, StatisticsArePackedInIdOrder) {
  pbs::ClientStats stats;
  stats.finalize();
  EXPECT_EQ(stats.n_stats, 0u);
  EXPECT_EQ(stats.stats, nullptr);
  stats.items()[5] = 50;
  stats.items()[1] = 10;
  stats.items()[3] = 30;
  stats.finalize();
  const auto m = roundTrip<proto::client_notifications::ClientStats>(static_cast<pbs::PbClientStats*>(&stats));
  ASSERT_EQ(m.stats_size(), 3);
  EXPECT_EQ(m.stats(0).id(), 1u);
  EXPECT_EQ(m.stats(1).id(), 3u);
  EXPECT_EQ(m.stats(2).id(), 5u);
  EXPECT_EQ(m.stats(2).value(), 50u);
}

TEST_F(TelemetryRecords, TimeInformationWithoutCompletedElementsPacksEmpty) {
  auto info = std::make_shared<pbs::ClientTimeInformation>();
  auto el = std::make_unique<pbs::ClientTimeInformationElement>();
  el->setEventId(3);
  el->setDuration(12);
  info->prepareAddElement(std::move(el));
  info->prepareAddElement(std::make_unique<pbs::ClientTimeInformationElement>());  // replaces the first
  info->finalize(99);
  const auto m =
      roundTrip<proto::client_time::ClientTimeInformation>(static_cast<pbs::PbTimeInformation*>(info.get()));
  EXPECT_EQ(m.list_size(), 0);
  EXPECT_EQ(m.total_duration_ms(), 0u);
}

TEST_F(TelemetryRecords, TimeInformationNestsSubmodules) {
  auto sub = std::make_shared<pbs::ClientTimeInformation>();
  auto se = std::make_unique<pbs::ClientTimeInformationElement>();
  se->setEventId(8);
  se->setDuration(4);
  sub->prepareAddElement(std::move(se));
  sub->completeAddElement();
  sub->finalize(4);
  auto info = std::make_shared<pbs::ClientTimeInformation>();
  auto el = std::make_unique<pbs::ClientTimeInformationElement>();
  el->setEventId(5);
  el->setDuration(20);
  el->setName("handshake");
  info->prepareAddElement(std::move(el));
  info->addSubmodule(sub);
  info->completeAddElement();
  info->addSubmodule(sub);  // no pending element: ignored
  info->finalize(20);
  sub.reset();  // the element keeps the submodule alive
  const auto m =
      roundTrip<proto::client_time::ClientTimeInformation>(static_cast<pbs::PbTimeInformation*>(info.get()));
  ASSERT_EQ(m.list_size(), 1);
  EXPECT_EQ(m.list(0).event_name(), "handshake");
  ASSERT_TRUE(m.list(0).has_submodule());
  EXPECT_EQ(m.list(0).submodule().list(0).event_id(), 8u);
  EXPECT_EQ(m.total_duration_ms(), 20u);
}

zavo_sorted_pops popList(size_t count) {
  zavo_sorted_pops list{};
  list.count = count;
  for (size_t i = 0; i < ZAVO_SORTED_POPS_MAX; ++i) {
    auto* in = reinterpret_cast<sockaddr_in*>(&list.pops[i].addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0xC6120000u + static_cast<uint32_t>(i));
    list.pops[i].rtt_ms = static_cast<uint32_t>(10 + i);
    list.pops[i].country_code[0] = 'D';
    list.pops[i].country_code[1] = 'E';
  }
  return list;
}

TEST_F(TelemetryRecords, DnsDiscoveryKeepsAtMostTenCandidates) {
  const zavo_sorted_pops twelve = popList(12);
  auto r = pbs::telemetryCreateDnsPopDiscoveryResult(log(), PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__ZAVO,
                                                     true, &twelve);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n_final_pops, 10u);
  EXPECT_TRUE(r->behind_edgelet);
  EXPECT_EQ(r->final_pops[9]->rtt_ms, 19u);
  EXPECT_EQ(r->final_pops[0]->cc1, static_cast<uint32_t>('D'));
  EXPECT_EQ(r->final_pops[0]->cc2, static_cast<uint32_t>('E'));
  EXPECT_EQ(r->final_pops[0]->address, htonl(0xC6120000u));

  const zavo_sorted_pops none = popList(0);
  auto empty = pbs::telemetryCreateDnsPopDiscoveryResult(
      log(), PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__DEFAULT, false, &none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n_final_pops, 0u);

  auto missing = pbs::telemetryCreateDnsPopDiscoveryResult(
      log(), PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__DEFAULT, false, nullptr);
  EXPECT_FALSE(missing);
  EXPECT_EQ(g_lines.back(), "telemetryCreateDnsPopDiscoveryResult: sortedPops is null");
}

TEST_F(TelemetryRecords, ConnectionCacheReport) {
  const zavo_telemetry_connection_cache_check checks[2] = {{0, 1, 2}, {1, 3, 4}};
  zavo_telemetry_connection_cache_report in{0, 1, 1, checks, 2};
  auto off = pbs::telemetryCreateConnCacheReport(log(), in);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->has_enabled);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->has_known_network);
  EXPECT_FALSE(off->has_data_is_up_to_date);
  EXPECT_EQ(off->n_checks, 0u);

  in.enabled = 1;
  auto on = pbs::telemetryCreateConnCacheReport(log(), in);
  ASSERT_TRUE(on);
  const auto m = roundTrip<proto::client_notifications::ClientConnectionCacheReport>(on.get());
  EXPECT_TRUE(m.enabled());
  EXPECT_TRUE(m.known_network());
  EXPECT_TRUE(m.data_is_up_to_date());
  ASSERT_EQ(m.checks_size(), 2);
  EXPECT_EQ(m.checks(1).check_type(), proto::client_notifications::CAPTIVE_PORTAL_CHECK);
  EXPECT_EQ(m.checks(1).cached_state(), proto::client_notifications::CAPTIVE_PORTAL);
  EXPECT_EQ(m.checks(1).actual_state(), proto::client_notifications::MAYBE_CAPTIVE_PORTAL);
}

TEST_F(TelemetryRecords, FreeingSeveralFieldsNamesThem) {
  auto* e = alloc(proto__client_notifications__client_event_extra_data__init);
  e->segment_report = alloc(proto__client_notifications__client_segment_report__init);
  e->segment_report->uuid = dup("uuid");
  e->segment_report->url = dup("https://segment");
  e->geoinfo_report = alloc(proto__client_notifications__client_geo_info_report__init);
  e->geoinfo_report->url = dup("https://geo");
  pbs::freeExtraData(log(), e);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back(), "freeExtraData: telemetry event: multiple extra_data fields are freed: segment_report, geoinfo_report");
  g_lines.clear();
  pbs::freeExtraData(log(), nullptr);
  auto* one = alloc(proto__client_notifications__client_event_extra_data__init);
  one->manual_pop = dup("pop-1");
  pbs::freeExtraData(log(), one);
  EXPECT_TRUE(g_lines.empty());
}

// Every field that the release function owns, filled the way producers fill
// them; the sanitizer reports any leak or double release.
TEST_F(TelemetryRecords, FreeingReleasesEveryOwnedField) {
  auto* e = alloc(proto__client_notifications__client_event_extra_data__init);
  e->preflight_checks_report = alloc(proto__client_notifications__client_preflight_checks_report__init);
  e->country_limitations_report = alloc(proto__client_notifications__client_country_limitations_report__init);
  e->country_limitations_report->url = dup("u");
  auto* sr = alloc(proto__client_notifications__client_steering_report__init);
  sr->n_final_pops = 2;
  sr->final_pops = static_cast<Proto__ClientNotifications__SteeringCandidatePop**>(std::calloc(2, sizeof(void*)));
  auto* block = static_cast<Proto__ClientNotifications__SteeringCandidatePop*>(
      std::calloc(2, sizeof(Proto__ClientNotifications__SteeringCandidatePop)));
  for (int i = 0; i < 2; ++i) {
    proto__client_notifications__steering_candidate_pop__init(&block[i]);
    block[i].address = dup("198.18.0.1");
    block[i].name = dup("pop");
    block[i].country_code = dup("DE");
    block[i].n_probe_rtt_per_retry = 1;
    block[i].probe_rtt_per_retry = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
    sr->final_pops[i] = &block[i];
  }
  sr->geoinfo = alloc(proto__client_notifications__geo_info__init);
  sr->geoinfo->country_code = dup("DE");
  sr->connected_pop_name = dup("pop");
  sr->connected_pop_ip = dup("198.18.0.1");
  sr->steering_args = alloc(proto__client_notifications__steering_configuration__init);
  e->steering_report = sr;
  e->geoinfo_update = alloc(proto__client_notifications__client_geo_info_update__init);
  e->geoinfo_update->geoinfo_new = alloc(proto__client_notifications__geo_info__init);
  e->geoinfo_update->geoinfo_new->country_code = dup("FR");
  e->geoinfo_update->geoinfo_old = alloc(proto__client_notifications__geo_info__init);
  e->location_prohibited = alloc(proto__client_notifications__client_location_prohibited__init);
  e->location_prohibited->client_country_code = dup("A");
  e->location_prohibited->pop_country_code = dup("B");
  e->location_prohibited->pop_name = dup("C");
  e->segment_update = alloc(proto__client_notifications__client_segment_update__init);
  e->segment_update->segment_uuid_old = dup("o");
  e->segment_update->segment_uuid_new = dup("n");
  const zavo_sorted_pops pops = popList(3);
  e->dns_pop_discovery_result =
      pbs::telemetryCreateDnsPopDiscoveryResult(log(), PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__ZAVO,
                                                false, &pops)
          .release();
  const zavo_telemetry_connection_cache_check check{0, 1, 1};
  e->client_connection_cache_report =
      pbs::telemetryCreateConnCacheReport(log(), zavo_telemetry_connection_cache_report{1, 1, 0, &check, 1})
          .release();
  proto::dem_endpoint_telemetry::DemEndpointTelemetry dem;
  const std::string demBytes = dem.SerializeAsString();
  e->dem_endpoint_telemetry = proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(
      nullptr, demBytes.size(), reinterpret_cast<const uint8_t*>(demBytes.data()));
  ASSERT_NE(e->dem_endpoint_telemetry, nullptr);
  e->upgrade_event_data = alloc(proto__client_notifications__upgrade_event_data__init);
  e->upgrade_event_data->upgrade_details = dup("d");
  e->upgrade_event_data->upgrade_version = dup("1.2.3.4");
  e->upgrade_event_data->upgrade_download_url = dup("https://x");
  e->upgrade_event_data->upgrade_mode_old = dup("a");
  e->upgrade_event_data->upgrade_mode_new = dup("b");
  e->crash_dump_data = alloc(proto__client_notifications__crash_dump_data__init);
  e->office_mode_notification_ws_data = alloc(proto__client_notifications__office_mode_notification_ws_data__init);
  e->office_mode_notification_ws_data->error = dup("ws");
  e->network_id = dup("net-1");
  auto* chain = alloc(proto__client_notifications__chain__init);
  chain->summary = dup("s");
  chain->formatted_details = dup("f");
  chain->n_phases = 1;
  chain->phases = static_cast<Proto__ClientNotifications__ChainPhase**>(std::calloc(1, sizeof(void*)));
  auto* phase = alloc(proto__client_notifications__chain_phase__init);
  phase->name = dup("outer");
  phase->n_steps = 1;
  phase->steps = static_cast<Proto__ClientNotifications__PhaseStep**>(std::calloc(1, sizeof(void*)));
  phase->steps[0] = alloc(proto__client_notifications__phase_step__init);
  phase->steps[0]->component = dup("c");
  phase->steps[0]->function_name = dup("fn");
  phase->steps[0]->message = dup("m");
  phase->n_phases = 1;
  phase->phases = static_cast<Proto__ClientNotifications__ChainPhase**>(std::calloc(1, sizeof(void*)));
  phase->phases[0] = alloc(proto__client_notifications__chain_phase__init);
  phase->phases[0]->name = dup("inner");
  chain->phases[0] = phase;
  e->detailed_failure_reason = chain;
  zavo::zavolib::ConnectedSteeringCandidate cand;
  cand.address = "198.18.0.7";
  cand.name = "pop-7";
  cand.countryCode = "NL";
  cand.probeRttPerRetry = {10, 12};
  e->steering_connect_result = cand.buildConnectResultProto(log());
  ASSERT_NE(e->steering_connect_result, nullptr);
  e->upload_logs_event_data = alloc(proto__client_notifications__upload_logs_event_data__init);
  e->upload_logs_event_data->upload_url = dup("https://logs");
  e->upload_logs_event_data->curl_error = dup("none");
  e->auth_browser_data = alloc(proto__client_notifications__auth_browser_data__init);
  e->recovery_mode_entered_data = alloc(proto__client_notifications__recovery_mode_entered_data__init);
  // The record packs whole before it is released.
  const auto m = roundTrip<proto::client_notifications::ClientEventExtraData>(e);
  EXPECT_EQ(m.steering_connect_result().candidate().name(), "pop-7");
  EXPECT_EQ(m.detailed_failure_reason().phases(0).phases(0).name(), "inner");
  pbs::freeExtraData(log(), e);
  EXPECT_NE(g_lines.back().find("preflight_checks_report, country_limitations_report, steering_report"),
            std::string::npos);
  EXPECT_NE(g_lines.back().find("network_id_telemetry, detailed_failure_reason, steering_connect_result"),
            std::string::npos);
}

TEST_F(TelemetryRecords, SingleRecordReleasesAcceptNull) {
  pbs::telemetryFreeDnsPopDiscoveryResult(nullptr);
  pbs::telemetryFreeConnectionCacheReport(nullptr);
  pbs::telemetryFreeSteeringConnectResult(nullptr);
  pbs::telemetryFreeOfficeModeWsData(nullptr);
  pbs::telemetryFreeChain(nullptr);
  pbs::telemetryFreeChainPhase(nullptr);
  pbs::telemetryFreePhaseStep(nullptr);
  pbs::detail::telemetryFreeCandidatePops(nullptr, 0);
  SUCCEED();
}

TEST_F(TelemetryRecords, ExtraDataOwnership) {
  // An owning holder attached to an event: released with the event.
  {
    pbs::ClientEvent ev(log(), PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__MANUAL_POP);
    auto extra = pbs::allocExtraData(log());
    extra->manual_pop = dup("pop");
    ev.setExtraData(std::move(extra));
    ASSERT_EQ(ev.n_extra_data, 1u);
    EXPECT_STREQ(ev.extra_data[0]->manual_pop, "pop");
    // Replacing it releases the first record.
    auto second = pbs::allocExtraData(log());
    second->network_id = dup("n");
    ev.setExtraData(std::move(second));
    EXPECT_EQ(ev.extra_data[0]->manual_pop, nullptr);
    ev.setExtraData(pbs::ExtraDataHolder(nullptr, pbs::ExtraDataDeleter{true, log()}));
    EXPECT_EQ(ev.n_extra_data, 0u);
    EXPECT_EQ(ev.extra_data, nullptr);
  }
  // A holder whose owner flag is cleared never releases: the maker keeps it.
  auto* kept = alloc(proto__client_notifications__client_event_extra_data__init);
  kept->network_id = dup("kept");
  { pbs::ExtraDataHolder h(kept, pbs::ExtraDataDeleter{false, log()}); }
  EXPECT_STREQ(kept->network_id, "kept");
  pbs::freeExtraData(log(), kept);
}

TEST_F(TelemetryRecords, TimeInformationOutlivesTheEvent) {
  auto info = std::make_shared<pbs::ClientTimeInformation>();
  auto el = std::make_unique<pbs::ClientTimeInformationElement>();
  el->setEventId(1);
  info->prepareAddElement(std::move(el));
  info->completeAddElement();
  info->finalize(1);
  {
    pbs::ClientEvent ev(log(), PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CLIENT_TIME_INFO);
    ev.setClientTimeInformation(info);
    ASSERT_EQ(ev.n_extra_data, 1u);
    EXPECT_EQ(ev.extra_data[0]->client_time_info, static_cast<pbs::PbTimeInformation*>(info.get()));
    const auto m = roundTrip<proto::client_notifications::ClientEvent>(static_cast<pbs::PbClientEvent*>(&ev));
    EXPECT_EQ(m.extra_data(0).client_time_info().list_size(), 1);
    ev.setClientTimeInformation(nullptr);
    EXPECT_EQ(ev.n_extra_data, 0u);
    ev.setClientTimeInformation(info);
  }
  EXPECT_EQ(info->n_list, 1u);  // the event released only its extra-data record
}

}  // namespace
