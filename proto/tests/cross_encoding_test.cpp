// Messages built with the C++ classes decode with protobuf-c to the same
// values and back, and the other way round, for each schema file.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cstring>
#include <memory>
#include <string>

#include "client_notifications.pb-c.h"
#include "client_notifications.pb.h"
#include "client_time.pb-c.h"
#include "client_time.pb.h"
#include "dem_endpoint_telemetry.pb-c.h"
#include "dem_endpoint_telemetry.pb.h"
#include "dtls_cmd_v2.pb-c.h"
#include "dtls_cmd_v2.pb.h"
#include "measures.pb-c.h"
#include "measures.pb.h"
#include "producers.pb-c.h"
#include "producers.pb.h"
#include "proto.pb-c.h"
#include "proto.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

namespace cmd = proto::dtls_cmd_v2;
namespace cn = proto::client_notifications;

struct CFree {
  void operator()(ProtobufCMessage* m) const { protobuf_c_message_free_unpacked(m, nullptr); }
};
using CPtr = std::unique_ptr<ProtobufCMessage, CFree>;

CPtr unpackC(const ProtobufCMessageDescriptor& descriptor, const std::string& bytes) {
  return CPtr(protobuf_c_message_unpack(&descriptor, nullptr, bytes.size(),
                                        reinterpret_cast<const uint8_t*>(bytes.data())));
}

template <typename CRecord>
const CRecord& as(const CPtr& p) {
  return *reinterpret_cast<const CRecord*>(p.get());
}

std::string packC(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  const size_t written = protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(written, out.size());
  return out;
}

std::string str(const ProtobufCBinaryData& data) {
  return std::string(reinterpret_cast<const char*>(data.data), data.len);
}

ProtobufCBinaryData bin(const std::string& s) {
  return ProtobufCBinaryData{s.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()))};
}

// C++ -> bytes -> protobuf-c -> bytes -> C++: the C side re-encodes the same
// bytes and the C++ side reads back an equal message. Returns the C record
// for value checks.
CPtr roundTrip(const Message& original, const ProtobufCMessageDescriptor& descriptor) {
  std::string bytes;
  EXPECT_TRUE(original.SerializeToString(&bytes));
  CPtr record = unpackC(descriptor, bytes);
  EXPECT_NE(record, nullptr) << original.GetTypeName();
  if (!record) return record;
  const std::string again = packC(record.get());
  EXPECT_EQ(again, bytes) << original.GetTypeName();
  std::unique_ptr<Message> back(original.New());
  EXPECT_TRUE(back->ParseFromString(again));
  EXPECT_TRUE(MessageDifferencer::Equals(original, *back)) << back->DebugString();
  return record;
}

TEST(CrossEncoding, CommandEnvelopeCarriesEchoBothWays) {
  cmd::EchoReq echo;
  echo.set_payload(std::string("ping\0pong", 9));
  cmd::Command command;
  command.set_command_id(cmd::Command_Id_echo);
  command.set_command_type(cmd::Command_Type_request);
  command.set_correlation_id(63999999u);
  command.set_command_payload(echo.SerializeAsString());

  CPtr record = roundTrip(command, proto__dtls_cmd_v2__command__descriptor);
  ASSERT_TRUE(record);
  const auto& c = as<Proto__DtlsCmdV2__Command>(record);
  EXPECT_EQ(c.command_id, PROTO__DTLS_CMD_V2__COMMAND__ID__echo);
  EXPECT_EQ(c.command_type, PROTO__DTLS_CMD_V2__COMMAND__TYPE__request);
  EXPECT_EQ(c.correlation_id, 63999999u);
  ASSERT_TRUE(c.has_command_payload);
  Proto__DtlsCmdV2__EchoReq* inner =
      proto__dtls_cmd_v2__echo_req__unpack(nullptr, c.command_payload.len, c.command_payload.data);
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->has_payload);
  EXPECT_EQ(str(inner->payload), std::string("ping\0pong", 9));

  // The answer, built as the tunnel library builds it, read by C++.
  Proto__DtlsCmdV2__EchoResp resp = PROTO__DTLS_CMD_V2__ECHO_RESP__INIT;
  resp.has_payload = 1;
  resp.payload = inner->payload;
  std::string respBytes(proto__dtls_cmd_v2__echo_resp__get_packed_size(&resp), '\0');
  proto__dtls_cmd_v2__echo_resp__pack(&resp, reinterpret_cast<uint8_t*>(respBytes.data()));
  Proto__DtlsCmdV2__Command answer = PROTO__DTLS_CMD_V2__COMMAND__INIT;
  answer.command_id = PROTO__DTLS_CMD_V2__COMMAND__ID__echo;
  answer.command_type = PROTO__DTLS_CMD_V2__COMMAND__TYPE__response;
  answer.correlation_id = c.correlation_id;
  answer.has_command_payload = 1;
  answer.command_payload = bin(respBytes);
  const std::string answerBytes = packC(&answer.base);
  proto__dtls_cmd_v2__echo_req__free_unpacked(inner, nullptr);

  cmd::Command parsed;
  ASSERT_TRUE(parsed.ParseFromString(answerBytes));
  EXPECT_EQ(parsed.command_id(), cmd::Command_Id_echo);
  EXPECT_EQ(parsed.command_type(), cmd::Command_Type_response);
  EXPECT_EQ(parsed.correlation_id(), 63999999u);
  cmd::EchoResp parsedResp;
  ASSERT_TRUE(parsedResp.ParseFromString(parsed.command_payload()));
  EXPECT_EQ(parsedResp.payload(), std::string("ping\0pong", 9));
}

TEST(CrossEncoding, VpnRegistrationRequestAndAnswer) {
  cmd::RegisterVpnClientReq req;
  req.set_device_id(0xFEDCBA9876543210ull);
  req.set_device_type("desktop");
  req.set_device_category(proto::DEVICE_CATEGORY_DESKTOP);
  req.set_connectivity_type(proto::CONN_WIRED);
  req.set_os_type(proto::OS_LINUX);
  req.set_os_version("Debian 12");
  req.set_client_version_name("5.10.2");
  req.set_client_version_number(51002);
  req.set_device_uptime(123456789);
  req.set_visible_device_id("dev-1");
  req.set_visible_device_name("host one");
  req.set_capabilities(0x0004086C00001000ull);
  req.set_client_release_group(proto::BETA);
  req.set_is_tcp(false);
  req.set_device_mac_address("02:00:00:00:00:01");
  req.set_device_uuid("7D1C1E2A-0000-4000-8000-000000000001");
  req.set_client_config_version(2);
  for (int i = 0; i < 12; ++i) req.add_all_mac_addresses("02:00:00:00:00:" + std::to_string(10 + i));
  req.set_capabilities_higher(2);

  CPtr record = roundTrip(req, proto__dtls_cmd_v2__register_vpn_client_req__descriptor);
  ASSERT_TRUE(record);
  const auto& c = as<Proto__DtlsCmdV2__RegisterVpnClientReq>(record);
  EXPECT_EQ(c.device_id, 0xFEDCBA9876543210ull);
  EXPECT_STREQ(c.device_type, "desktop");
  EXPECT_EQ(c.device_category, PROTO__DEVICE_CATEGORY__DEVICE_CATEGORY_DESKTOP);
  EXPECT_EQ(c.connectivity_type, PROTO__CLIENT_CONN_TYPE__CONN_WIRED);
  EXPECT_EQ(c.os_type, PROTO__CLIENT_OS_TYPE__OS_LINUX);
  EXPECT_EQ(c.client_release_group, PROTO__CLIENT_RELEASE_GROUP__BETA);
  EXPECT_TRUE(c.has_is_tcp);
  EXPECT_FALSE(c.is_tcp);
  EXPECT_FALSE(c.has_client_core_version);
  EXPECT_FALSE(c.has_mfa_cookie);
  EXPECT_EQ(c.sso_cookie, nullptr);
  EXPECT_EQ(c.capabilities, 0x0004086C00001000ull);
  ASSERT_EQ(c.n_all_mac_addresses, 12u);
  EXPECT_STREQ(c.all_mac_addresses[11], "02:00:00:00:00:21");
  EXPECT_EQ(c.capabilities_higher, 2u);

  // The PoP's answer as the service side writes it, read by both forms.
  Proto__DtlsCmdV2__RegisterVpnClientResp resp = PROTO__DTLS_CMD_V2__REGISTER_VPN_CLIENT_RESP__INIT;
  resp.has_is_site = 1;
  resp.is_site = 0;
  resp.has_ip = 1;
  resp.ip = 0x0100400Au;  // 10.64.0.1, first octet in the low byte
  resp.has_dns_server1 = 1;
  resp.dns_server1 = 0x0101400Au;
  resp.has_dns_server2 = 1;
  resp.dns_server2 = 0x0201400Au;
  resp.has_result = 1;
  resp.result = PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SUCCESS;
  char d1[] = "corp.example";
  char d2[] = "lab.example";
  char* domains[] = {d1, d2};
  resp.n_dns_domains = 2;
  resp.dns_domains = domains;
  char popGroup[] = "production";
  resp.pop_group = popGroup;
  resp.has_worker_id = 1;
  resp.worker_id = -7;
  resp.has_zavod_time_epoch_msec = 1;
  resp.zavod_time_epoch_msec = -1;
  const std::string bytes = packC(&resp.base);

  cmd::RegisterVpnClientResp parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_FALSE(parsed.is_site());
  EXPECT_TRUE(parsed.has_is_site());
  EXPECT_EQ(parsed.ip(), 0x0100400Au);
  EXPECT_EQ(parsed.dns_server2(), 0x0201400Au);
  EXPECT_TRUE(parsed.has_result());
  EXPECT_EQ(parsed.result(), cmd::SUCCESS);
  ASSERT_EQ(parsed.dns_domains_size(), 2);
  EXPECT_EQ(parsed.dns_domains(1), "lab.example");
  EXPECT_EQ(parsed.pop_group(), "production");
  EXPECT_EQ(parsed.worker_id(), -7);
  EXPECT_EQ(parsed.zavod_time_epoch_msec(), -1);
  EXPECT_FALSE(parsed.has_account_srv_from());
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

TEST(CrossEncoding, CertificateRequestWith4096ByteCertificatePacksTo4103Bytes) {
  cmd::CertificateVpnClientReq req;
  req.set_os_type(proto::OS_MAC);
  req.set_device_certificate(std::string(4096, '\x30'));
  req.set_status(cmd::no_error);
  EXPECT_EQ(req.ByteSizeLong(), 4103u);

  CPtr record = roundTrip(req, proto__dtls_cmd_v2__certificate_vpn_client_req__descriptor);
  ASSERT_TRUE(record);
  const auto& c = as<Proto__DtlsCmdV2__CertificateVpnClientReq>(record);
  EXPECT_EQ(c.device_certificate.len, 4096u);
  EXPECT_EQ(c.challenge, nullptr);
  EXPECT_TRUE(c.has_status);
  EXPECT_EQ(c.status, PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__no_error);
  EXPECT_EQ(protobuf_c_message_get_packed_size(record.get()), 4103u);
}

TEST(CrossEncoding, PostureReportWithNestedProductsAndDomain) {
  cmd::DevicePostureReportReq report;
  report.set_oesis_version("4.3.1");
  report.set_os_type(proto::OS_LINUX);
  auto* product = report.add_products();
  product->set_type(proto::disk_encryption);
  product->set_vendor_id(7);
  product->set_product_id(70);
  product->set_vendor_name("Vendor");
  product->set_product_name("Disk Crypt");
  auto* version = product->add_properties();
  version->set_id(cmd::version);
  version->set_value("1.2");
  auto* partition = product->add_properties();
  partition->set_id(cmd::encrypted_partition);
  partition->set_value("/");
  product->add_attributes(cmd::fully_encrypted);
  product->add_attributes(cmd::state_encrypted);
  report.mutable_device_joined_domain()->mutable_on_prem_ad()->set_domain_flat("CORP");
  report.mutable_device_joined_domain()->mutable_azure_ad()->set_tenant_id("tenant");
  report.set_posture_config_version(9);
  auto* os = report.mutable_posture_os_info();
  os->set_name("Debian");
  os->set_major(12);
  os->set_build_num(0);

  CPtr record = roundTrip(report, proto__dtls_cmd_v2__device_posture_report_req__descriptor);
  ASSERT_TRUE(record);
  const auto& c = as<Proto__DtlsCmdV2__DevicePostureReportReq>(record);
  ASSERT_EQ(c.n_products, 1u);
  const auto& p = *c.products[0];
  EXPECT_EQ(p.type, PROTO__DEVICE_POSTURE_PRODUCT_TYPE__disk_encryption);
  ASSERT_EQ(p.n_properties, 2u);
  EXPECT_EQ(p.properties[1]->id, PROTO__DTLS_CMD_V2__DEVICE_POSTURE_PROPERTY_ID__encrypted_partition);
  EXPECT_STREQ(p.properties[1]->value, "/");
  ASSERT_EQ(p.n_attributes, 2u);
  EXPECT_EQ(p.attributes[1], 4u);
  EXPECT_STREQ(c.device_joined_domain->on_prem_ad->domain_flat, "CORP");
  EXPECT_STREQ(c.device_joined_domain->azure_ad->tenant_id, "tenant");
  ASSERT_NE(c.posture_os_info, nullptr);
  EXPECT_TRUE(c.posture_os_info->has_major);
  EXPECT_EQ(c.posture_os_info->major, 12u);
  EXPECT_FALSE(c.posture_os_info->has_minor);
  EXPECT_TRUE(c.posture_os_info->has_build_num);
}

TEST(CrossEncoding, SessionControlAndStatisticsFromTheLibrarySide) {
  // Bypass report as the tunnel library fills it.
  Proto__DtlsCmdV2__AlwaysOnBypassRequest bypass = PROTO__DTLS_CMD_V2__ALWAYS_ON_BYPASS_REQUEST__INIT;
  bypass.has_bypass_timestamp = 1;
  bypass.bypass_timestamp = 1765000000;
  bypass.has_bypass_method = 1;
  bypass.bypass_method = PROTO__ALWAYS_ON_BYPASS_METHOD__RECOVERY_MODE;
  bypass.has_bypass_duration_sec = 1;
  bypass.bypass_duration_sec = 600;
  char reason[] = "travel";
  bypass.bypass_reason = reason;
  Proto__DtlsCmdV2__AlwaysOnBypassRequest* entries[] = {&bypass};
  Proto__DtlsCmdV2__ReportNeverOffBypassReq report = PROTO__DTLS_CMD_V2__REPORT_NEVER_OFF_BYPASS_REQ__INIT;
  report.n_bypass_requests = 1;
  report.bypass_requests = entries;
  cmd::ReportNeverOffBypassReq parsed;
  ASSERT_TRUE(parsed.ParseFromString(packC(&report.base)));
  EXPECT_EQ(parsed.timestamps_size(), 0);
  ASSERT_EQ(parsed.bypass_requests_size(), 1);
  EXPECT_EQ(parsed.bypass_requests(0).bypass_method(), proto::RECOVERY_MODE);
  EXPECT_EQ(parsed.bypass_requests(0).bypass_duration_sec(), 600u);
  EXPECT_EQ(parsed.bypass_requests(0).bypass_reason(), "travel");

  // A disconnect notice from the PoP.
  cmd::DisconnectReq disconnect;
  disconnect.set_reason(cmd::SSO_SESSION_WILL_EXPIRE);
  disconnect.set_time_to_expire_sec(-3600);
  disconnect.set_sdp_host_confidence_level(proto::LOW);
  disconnect.set_sdp_host_access_level(proto::INTERNET_ONLY);
  disconnect.set_access_policy_message("limited");
  disconnect.set_grace_time(true);
  CPtr record = roundTrip(disconnect, proto__dtls_cmd_v2__disconnect_req__descriptor);
  ASSERT_TRUE(record);
  const auto& d = as<Proto__DtlsCmdV2__DisconnectReq>(record);
  EXPECT_EQ(d.reason, PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_SESSION_WILL_EXPIRE);
  EXPECT_EQ(d.time_to_expire_sec, -3600);
  EXPECT_EQ(d.sdp_host_confidence_level, PROTO__CONFIDENCE_LEVEL__LOW);
  EXPECT_FALSE(d.has_sdp_host_access_level_for_high_confidence);

  // getstats.pb: the PoP's counters come back unchanged next to the client's.
  cmd::VpnStats stats;
  stats.mutable_zavod_stats()->set_incoming_seq(10);
  stats.mutable_zavod_stats()->set_ofo_seq(1);
  std::string request;
  ASSERT_TRUE(stats.SerializeToString(&request));
  CPtr unpacked = unpackC(proto__dtls_cmd_v2__vpn_stats__descriptor, request);
  ASSERT_TRUE(unpacked);
  auto* vpn = reinterpret_cast<Proto__DtlsCmdV2__VpnStats*>(unpacked.get());
  Proto__DtlsCmdV2__SeqTrackerStats client = PROTO__DTLS_CMD_V2__SEQ_TRACKER_STATS__INIT;
  client.has_incoming_seq = client.has_missing_seq = client.has_ofo_seq = 1;
  client.incoming_seq = 500;
  client.missing_seq = 0;
  client.ofo_seq = 3;
  vpn->client_stats = &client;
  const std::string answer = packC(unpacked.get());
  vpn->client_stats = nullptr;  // not owned by the unpacked record
  cmd::VpnStats back;
  ASSERT_TRUE(back.ParseFromString(answer));
  EXPECT_EQ(back.zavod_stats().incoming_seq(), 10u);
  EXPECT_FALSE(back.zavod_stats().has_missing_seq());
  EXPECT_TRUE(back.client_stats().has_missing_seq());
  EXPECT_EQ(back.client_stats().ofo_seq(), 3u);
}

TEST(CrossEncoding, CentralPasswordAndLastMileMessages) {
  proto::set_password_response response;
  response.set_result(proto::SET_PASSWORD_RESULT_POLICY_REJECTED);
  response.mutable_password_status()->set_configuration(
      proto::DEVICE_PASSWORD_CONFIGURATION_SET_CENTRALLY);
  response.mutable_password_status()->set_last_applied_id(99);
  response.set_error_message("too short");
  response.set_correlation_id(100);
  CPtr record = roundTrip(response, proto__set_password_response__descriptor);
  ASSERT_TRUE(record);
  const auto& r = as<Proto__SetPasswordResponse>(record);
  EXPECT_EQ(r.result, PROTO__SET_PASSWORD_RESULT__SET_PASSWORD_RESULT_POLICY_REJECTED);
  EXPECT_EQ(r.password_status->configuration,
            PROTO__DEVICE_PASSWORD_CONFIGURATION__DEVICE_PASSWORD_CONFIGURATION_SET_CENTRALLY);
  EXPECT_EQ(r.password_status->last_applied_id, 99u);

  proto::tunnel_last_mile_info info;
  info.mutable_site_key()->set_account_id(1);
  info.mutable_site_key()->set_site_id(2);
  info.set_device_id(3);
  auto* stats = info.add_last_mile_stats();
  stats->set_timestamp(-5);
  stats->set_spm_transport_type(proto::tunnel);
  auto* dst = stats->add_destinations();
  dst->set_destination("pop");
  dst->set_spm_destination_type(proto::pop_dest);
  dst->set_spm_monitor_type(proto::icmp);
  dst->set_pop_id(42);
  info.set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_SITE);
  record = roundTrip(info, proto__tunnel_last_mile_info__descriptor);
  ASSERT_TRUE(record);
  const auto& t = as<Proto__TunnelLastMileInfo>(record);
  EXPECT_EQ(t.site_key->site_id, 2u);
  EXPECT_EQ(t.last_mile_stats[0]->destinations[0]->spm_monitor_type, PROTO__SPM_MONITOR_TYPE__icmp);
  EXPECT_EQ(t.device_connection_origin,
            PROTO__DEVICE_CONNECTION_ORIGIN__DEVICE_CONNECTION_ORIGIN_SITE);
}

TEST(CrossEncoding, TelemetryRecordWithEventsAndExtraData) {
  // An upload-logs event as the client's C packer builds it.
  Proto__ClientNotifications__UploadLogsEventData upload =
      PROTO__CLIENT_NOTIFICATIONS__UPLOAD_LOGS_EVENT_DATA__INIT;
  upload.has_source = upload.has_state = upload.has_error_code = upload.has_reference_id = 1;
  upload.source = PROTO__CLIENT_NOTIFICATIONS__UPLOAD_LOGS_SOURCE__UPLOAD_LOGS_FEEDBACKMANAGER;
  upload.state = PROTO__CLIENT_NOTIFICATIONS__UPLOAD_LOGS_STATE_TYPE__UPLOAD_LOGS_FAILED;
  upload.error_code = PROTO__CLIENT_NOTIFICATIONS__UPLOAD_LOGS_ERROR_CODE__UPLOAD_LOGS_CURL_ERROR;
  upload.reference_id = 77;
  char url[] = "";
  char curlError[] = "timeout";
  upload.upload_url = url;
  upload.curl_error = curlError;
  Proto__ClientNotifications__ClientEventExtraData extra =
      PROTO__CLIENT_NOTIFICATIONS__CLIENT_EVENT_EXTRA_DATA__INIT;
  extra.upload_logs_event_data = &upload;
  Proto__ClientNotifications__ClientEventExtraData* extras[] = {&extra};
  Proto__ClientNotifications__ClientEvent event = PROTO__CLIENT_NOTIFICATIONS__CLIENT_EVENT__INIT;
  event.has_current_state = event.has_event_type = event.has_epoch_time_ms = 1;
  event.current_state = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__UNKNOWN;
  event.event_type = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__UPLOAD_LOGS_STATUS;
  event.epoch_time_ms = 1765000000123ull;
  event.n_extra_data = 1;
  event.extra_data = extras;
  Proto__ClientNotifications__ClientEvent* events[] = {&event};
  Proto__ClientNotifications__ClientNotifications record =
      PROTO__CLIENT_NOTIFICATIONS__CLIENT_NOTIFICATIONS__INIT;
  record.has_account_id = record.has_user_id = record.has_device_id = 1;
  record.account_id = 1;
  record.user_id = 2;
  record.device_id = 3;
  char osType[] = "Linux";
  record.os_type = osType;
  record.has_client_build_number_major = 1;
  record.client_build_number_major = 5;
  record.n_events = 1;
  record.events = events;

  cn::ClientNotifications parsed;
  ASSERT_TRUE(parsed.ParseFromString(packC(&record.base)));
  EXPECT_EQ(parsed.os_type(), "Linux");
  EXPECT_EQ(parsed.client_build_number_major(), 5u);
  EXPECT_FALSE(parsed.has_client_build_number_minor());
  ASSERT_EQ(parsed.events_size(), 1);
  const auto& e = parsed.events(0);
  EXPECT_TRUE(e.has_current_state());
  EXPECT_EQ(e.event_type(), cn::UPLOAD_LOGS_STATUS);
  EXPECT_EQ(e.epoch_time_ms(), 1765000000123ull);
  ASSERT_EQ(e.extra_data_size(), 1);
  const auto& u = e.extra_data(0).upload_logs_event_data();
  EXPECT_EQ(u.source(), cn::UPLOAD_LOGS_FEEDBACKMANAGER);
  EXPECT_EQ(u.error_code(), cn::UPLOAD_LOGS_CURL_ERROR);
  EXPECT_TRUE(u.has_upload_url());  // empty strings are sent, not dropped
  EXPECT_EQ(u.curl_error(), "timeout");

  // The tunnel library's record: errors, discovery result, DEM telemetry and
  // connect-time information, built in C++ and read back by protobuf-c.
  cn::ClientNotifications full;
  full.set_current_state(cn::CONNECTED_ESTABLISHED);
  full.set_latest_error(cn::ERR_USER_ABORTED_UNAUTH);
  full.mutable_user_info()->set_local_split_tunnel(true);
  auto* item = full.mutable_stats()->add_stats();
  item->set_id(1);
  item->set_value(1ull << 40);
  auto* ev = full.add_events();
  ev->set_event_type(cn::POP_DISCOVERY);
  ev->mutable_client_error()->set_general_error(cn::ERR_SET);
  ev->mutable_client_error()->set_zavod_errors(cmd::SITE_IN_BLACKLIST);
  auto* discovery = ev->add_extra_data()->mutable_dns_pop_discovery_result();
  discovery->set_resolve_method(cn::MANUAL_NAME);
  auto* pop = discovery->add_final_pops();
  pop->set_address(0x0A000001u);
  pop->set_cc1('D');
  pop->set_cc2('E');
  auto* dem = full.add_events()->add_extra_data()->mutable_dem_endpoint_telemetry();
  dem->mutable_event()->set_failure_reason(
      proto::dem_endpoint_telemetry::DEM_FAILURE_REASON_NO_HTTP_RESPONSE);
  auto* time = full.add_events()->add_extra_data()->mutable_client_time_info();
  time->set_type(proto::client_time::CATEG_CONNECT_TIME);
  time->add_list()->set_event_id(proto::client_time::CONNECT_TIME_ID_START);

  CPtr c = roundTrip(full, proto__client_notifications__client_notifications__descriptor);
  ASSERT_TRUE(c);
  const auto& n = as<Proto__ClientNotifications__ClientNotifications>(c);
  EXPECT_EQ(n.latest_error, PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_USER_ABORTED_UNAUTH);
  EXPECT_EQ(n.stats->stats[0]->value, 1ull << 40);
  ASSERT_EQ(n.n_events, 3u);
  EXPECT_EQ(n.events[0]->client_error->zavod_errors,
            PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SITE_IN_BLACKLIST);
  EXPECT_EQ(n.events[0]->extra_data[0]->dns_pop_discovery_result->final_pops[0]->cc1,
            static_cast<uint32_t>('D'));
  const auto* telemetry = n.events[1]->extra_data[0]->dem_endpoint_telemetry;
  EXPECT_EQ(telemetry->body_case, PROTO__DEM_ENDPOINT_TELEMETRY__DEM_ENDPOINT_TELEMETRY__BODY_EVENT);
  EXPECT_EQ(telemetry->event->failure_reason,
            PROTO__DEM_ENDPOINT_TELEMETRY__DEM_FAILURE_REASON__DEM_FAILURE_REASON_NO_HTTP_RESPONSE);
  EXPECT_EQ(n.events[2]->extra_data[0]->client_time_info->type,
            PROTO__CLIENT_TIME__CLIENT_TIME_CATEGORY__CATEG_CONNECT_TIME);
}

TEST(CrossEncoding, ConnectTimeInformationNestsSubmodules) {
  proto::client_time::ClientTimeInformation info;
  info.set_type(proto::client_time::CATEG_CONNECT_TIME);
  info.set_total_duration_ms(2500);
  auto* element = info.add_list();
  element->set_event_id(proto::client_time::CONNECT_TIME_ID_TUNNEL_HANDSHAKE);
  element->set_event_name("handshake");
  element->set_duration_ms(400);
  auto* sub = element->mutable_submodule();
  sub->add_list()->set_event_id(proto::client_time::CONNECT_TIME_ID_DNS_PROBING);
  info.add_list()->set_event_id(proto::client_time::CONNECT_TIME_ID_AUTH_DONE);

  CPtr record = roundTrip(info, proto__client_time__client_time_information__descriptor);
  ASSERT_TRUE(record);
  const auto& c = as<Proto__ClientTime__ClientTimeInformation>(record);
  EXPECT_EQ(c.total_duration_ms, 2500u);
  ASSERT_EQ(c.n_list, 2u);
  EXPECT_STREQ(c.list[0]->event_name, "handshake");
  EXPECT_EQ(c.list[0]->submodule->list[0]->event_id,
            static_cast<uint32_t>(PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_DNS_PROBING));
  EXPECT_EQ(c.list[1]->submodule, nullptr);
  EXPECT_EQ(c.list[1]->duration_ms, 0u);
}

TEST(CrossEncoding, ExperienceTelemetryAndMeasures) {
  proto::dem_endpoint_telemetry::DemEndpointTelemetry telemetry;
  telemetry.mutable_state()->set_tunnel_state(
      proto::dem_endpoint_telemetry::DEM_TUNNEL_STATE_CONNECTED_WEB_ONLY);
  telemetry.mutable_state()->set_traceroute(false);
  telemetry.set_trigger(proto::dem_endpoint_telemetry::DEM_TELEMETRY_TRIGGER_PERIODIC);
  telemetry.mutable_event()->set_event_type(proto::dem_endpoint_telemetry::DEM_EVENT_TYPE_REPORT);
  telemetry.mutable_event()->set_result(proto::dem_endpoint_telemetry::DEM_EVENT_RESULT_FAILURE);
  telemetry.mutable_event()->set_error_msg("empty");
  CPtr record = roundTrip(telemetry,
                          proto__dem_endpoint_telemetry__dem_endpoint_telemetry__descriptor);
  ASSERT_TRUE(record);
  const auto& t = as<Proto__DemEndpointTelemetry__DemEndpointTelemetry>(record);
  EXPECT_TRUE(t.state->has_traceroute);
  EXPECT_FALSE(t.state->has_service);
  EXPECT_STREQ(t.event->error_msg, "empty");

  proto::dataflow::measures::Measures measures;
  measures.mutable_common()->set_account_id(1ull << 33);
  auto* traceroute = measures.mutable_traceroute();
  traceroute->set_interface("eth0");
  traceroute->set_transport_type(proto::internet);
  traceroute->set_destination_type(proto::internet_dest);
  auto* sequence = traceroute->add_cycles()->add_sequences();
  sequence->set_dest_reached(true);
  auto* hop = sequence->add_hops();
  hop->set_ttl(1);
  hop->set_ip(0x0101A8C0u);
  hop->set_rtt(3);
  record = roundTrip(measures, proto__dataflow__measures__measures__descriptor);
  ASSERT_TRUE(record);
  const auto& m = as<Proto__Dataflow__Measures__Measures>(record);
  EXPECT_EQ(m.measure_case, PROTO__DATAFLOW__MEASURES__MEASURES__MEASURE_TRACEROUTE);
  EXPECT_STREQ(m.traceroute->interface, "eth0");
  EXPECT_EQ(m.traceroute->cycles[0]->sequences[0]->hops[0]->ip, 0x0101A8C0u);

  // An opaque member of the same oneof replaces the traceroute.
  measures.set_risk_score(std::string("\x08\x01", 2));
  record = roundTrip(measures, proto__dataflow__measures__measures__descriptor);
  ASSERT_TRUE(record);
  EXPECT_EQ(as<Proto__Dataflow__Measures__Measures>(record).measure_case,
            PROTO__DATAFLOW__MEASURES__MEASURES__MEASURE_RISK_SCORE);

  proto::dataflow::measures::MeasureWrapper wrapper;
  wrapper.mutable_base_fields()->set_user_id(5);
  auto* report = wrapper.mutable_dem_hardware_metrics_report();
  report->set_source(proto::dataflow::measures::EDGELET);
  report->set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
  auto* metrics = report->mutable_hardware_metrics();
  metrics->set_wifi_signal_strength(-61);
  auto* adapter = metrics->mutable_network_adapter();
  adapter->set_connection_type(proto::dataflow::CONNECTION_TYPE_WIFI);
  adapter->set_security(proto::dataflow::CONNECTION_SECURITY_WPA3_PERSONAL);
  adapter->mutable_wifi()->set_band(proto::dataflow::FREQ_BAND_6_GHZ);
  adapter->mutable_wifi()->set_phy_mode(proto::dataflow::WIFI_PHY_MODE_802_11BE);
  adapter->mutable_wifi()->set_noise_dbm(-95);
  record = roundTrip(wrapper, proto__dataflow__measures__measure_wrapper__descriptor);
  ASSERT_TRUE(record);
  const auto& w = as<Proto__Dataflow__Measures__MeasureWrapper>(record);
  const auto* hw = w.dem_hardware_metrics_report->hardware_metrics;
  EXPECT_EQ(hw->wifi_signal_strength, -61);
  EXPECT_EQ(hw->network_adapter->wifi->band, PROTO__DATAFLOW__WIFI_FREQUENCY_BAND__FREQ_BAND_6_GHZ);
  EXPECT_EQ(hw->network_adapter->wifi->noise_dbm, -95);
}

}  // namespace
