// Walks the generated descriptors and checks every field number, label and
// enumeration value that the protocol tables fix, so that an edit of a schema
// cannot renumber a field or a value without failing here.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <utility>
#include <vector>

#include "client_notifications.pb.h"
#include "client_time.pb.h"
#include "dataflow.pb.h"
#include "dem_endpoint_telemetry.pb.h"
#include "dembus.pb.h"
#include "dns_relay_telemetry.pb.h"
#include "dtls_cmd_v2.pb.h"
#include "measures.pb.h"
#include "producers.pb.h"
#include "proto.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

enum Label { kAny, kOptional, kRequired, kRepeated };

struct FieldRow {
  const char* message;
  const char* field;
  int number;
  Label label;
};

// Tunnel-command and central-password tables (every row of every table).
const FieldRow kCommandTables[] = {
    {"proto.dtls_cmd_v2.Command", "command_id", 1, kRequired},
    {"proto.dtls_cmd_v2.Command", "command_type", 2, kRequired},
    {"proto.dtls_cmd_v2.Command", "correlation_id", 3, kRequired},
    {"proto.dtls_cmd_v2.Command", "command_payload", 10, kOptional},
    {"proto.dtls_cmd_v2.EchoReq", "payload", 1, kOptional},
    {"proto.dtls_cmd_v2.PmtudTestReq", "mtu", 1, kOptional},
    {"proto.dtls_cmd_v2.PmtudTestReq", "garbage", 2, kOptional},
    {"proto.dtls_cmd_v2.PmtudTestResp", "mtu", 1, kOptional},
    {"proto.dtls_cmd_v2.SetInactivityTimeoutReq", "timeout", 1, kOptional},
    {"proto.dtls_cmd_v2.ReconnectReq", "domain", 1, kOptional},
    {"proto.dtls_cmd_v2.ReconnectReq", "select_best_pop", 2, kOptional},
    {"proto.dtls_cmd_v2.ReconnectReq", "reason", 3, kOptional},
    {"proto.dtls_cmd_v2.GetInfoReq", "device_id", 1, kOptional},
    {"proto.dtls_cmd_v2.GetInfoReq", "net_ifc_attr", 2, kOptional},
    {"proto.dtls_cmd_v2.GetInfoReq", "serial", 3, kOptional},
    {"proto.dtls_cmd_v2.GetInfoReq", "edgelet_capabilities", 4, kOptional},
    {"proto.dtls_cmd_v2.GetInfoReq", "edgelet_capabilities_higher", 5, kOptional},
    {"proto.dtls_cmd_v2.GetInfoResp", "pop_name", 1, kOptional},
    {"proto.dtls_cmd_v2.GetInfoResp", "pop_id", 2, kOptional},
    {"proto.dtls_cmd_v2.MtuUpdateReq", "network_mtu", 1, kOptional},
    {"proto.dtls_cmd_v2.MtuUpdateReq", "mtu_policy", 2, kOptional},
    {"proto.dtls_cmd_v2.MtuUpdateResp", "network_mtu", 1, kOptional},
    {"proto.dtls_cmd_v2.dtls_jitter_stats", "jitter", 1, kOptional},
    {"proto.dtls_cmd_v2.dtls_jitter_stats", "ofo_jitter", 2, kOptional},
    {"proto.dtls_cmd_v2.dtls_jitter_stats", "ofo_packets", 3, kOptional},
    {"proto.dtls_cmd_v2.FecStats", "fec_decode_missing_symbols", 1, kOptional},
    {"proto.dtls_cmd_v2.FecStats", "fec_decode_recovered_symbols", 2, kOptional},
    {"proto.dtls_cmd_v2.FecStats", "fec_encode_symbols", 3, kOptional},
    {"proto.dtls_cmd_v2.FecStats", "fec_encode_repair_symbols", 4, kOptional},
    {"proto.dtls_cmd_v2.FecStats", "fec_decode_symbols", 5, kOptional},
    {"proto.dtls_cmd_v2.GetStatsReq", "time", 1, kOptional},
    {"proto.dtls_cmd_v2.GetStatsReq", "upstream_pkt_lost", 2, kOptional},
    {"proto.dtls_cmd_v2.GetStatsReq", "downstream_pkt_lost", 3, kOptional},
    {"proto.dtls_cmd_v2.GetStatsReq", "upstream_jitter_stats", 4, kOptional},
    {"proto.dtls_cmd_v2.GetStatsReq", "latency_ms", 5, kOptional},
    {"proto.dtls_cmd_v2.GetStatsReq", "downstream_link_exclusion_ends_after_sec", 6, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "time", 1, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "client_received_pkts", 2, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "client_sent_pkts", 3, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "fec_stats", 4, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "downstream_hops", 5, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "cpu_usage", 6, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "mem_usage", 7, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "client_recv_recovered_pkts", 8, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "downstream_jitter_stats", 9, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "client_discarded_pkts", 10, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "clnt_seq_rcv", 11, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "serv_seq_snt", 12, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "event_cnt", 13, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "sla_valid_pkt_loss", 14, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "sla_valid_window_pkt_loss", 15, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "sla_valid_latency", 16, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "sla_valid_window_latency", 17, kOptional},
    {"proto.dtls_cmd_v2.GetStatsResp", "site_shaper_client_discarded_pkts", 18, kOptional},
    {"proto.dtls_cmd_v2.NetIfcAttr", "interface_name", 1, kOptional},
    {"proto.dtls_cmd_v2.NetIfcAttr", "physical_port", 2, kOptional},
    {"proto.dtls_cmd_v2.NetIfcAttr", "mac_address", 3, kOptional},
    {"proto.dtls_cmd_v2.LinkRevision", "running_number", 1, kRequired},
    {"proto.dtls_cmd_v2.conn_info", "reason", 1, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "old_pop_id", 2, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "old_pop_rtt_ms", 3, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "new_pop_rtt_ms", 4, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "is_static_pop_ip", 5, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "static_pop_ip", 6, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "preferred_pop_ip", 7, kOptional},
    {"proto.dtls_cmd_v2.conn_info", "dest_type", 8, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "device_id", 1, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "device_type", 2, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "device_category", 4, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "connectivity_type", 5, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "os_type", 6, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "os_version", 7, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "client_version_name", 8, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "client_version_number", 9, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "net_ifc_attr", 10, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "platfrom", 11, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "conn_info", 12, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "edgelet_capabilities", 13, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "edgelet_webserver_cookie_obsolete", 14, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "stability_level", 15, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "serial", 16, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "register_flags", 17, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "reason", 18, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "last_registered_pop_ip", 19, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "last_registered_pop_worker", 20, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "last_registered_pop_disconnect_age_sec", 21, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "last_registered_pop_git_revision", 22, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "link_revision", 23, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "active", 24, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "outlet_id", 25, kOptional},
    {"proto.dtls_cmd_v2.RegisterReq", "edgelet_capabilities_higher", 26, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "multi_mode", 1, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "multi_id", 2, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "site_ids_obsolete", 3, kRepeated},
    {"proto.dtls_cmd_v2.RegisterResp", "ha_ip_deprecated", 4, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "account_srv_from", 5, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "account_srv_to", 6, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "zavod_git_revision", 7, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "enforce_mtu_reason", 8, kOptional},
    {"proto.dtls_cmd_v2.RegisterResp", "phy_tunnel_id", 9, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "multi_tunnel_id", 1, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "net_ifc_attr", 2, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "edgelet_capabilities", 3, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "edgelet_webserver_cookie_obsolete", 4, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "reason", 5, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "active", 6, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "device_id", 7, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "serial", 8, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "outlet_id", 9, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "stability_level", 10, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelReq", "edgelet_capabilities_higher", 11, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelResp", "multi_tunnel_id", 1, kOptional},
    {"proto.dtls_cmd_v2.BindMultiTunnelResp", "phy_tunnel_id", 2, kOptional},
    {"proto.dtls_cmd_v2.UnbindMultiTunnelReq", "multi_tunnel_id", 1, kOptional},
    {"proto.dtls_cmd_v2.UnbindMultiTunnelReq", "physical_port", 2, kOptional},
    {"proto.dtls_cmd_v2.UnbindMultiTunnelReq", "phy_tunnel_id", 3, kOptional},
    {"proto.dtls_cmd_v2.ChangeZavoSrvRange", "account_srv_from", 1, kRequired},
    {"proto.dtls_cmd_v2.ChangeZavoSrvRange", "account_srv_to", 2, kRequired},
    {"proto.dtls_cmd_v2.SetRecoveryDetailsReq", "recovery_edgelet_address", 1, kOptional},
    {"proto.dtls_cmd_v2.SetRecoveryDetailsReq", "recovery_edgelet_psk", 2, kOptional},
    {"proto.dtls_cmd_v2.BypassActivityEntry", "ip", 1, kOptional},
    {"proto.dtls_cmd_v2.GetBypassAddressesActivityLogResp", "bypass_activity_entry", 1, kRepeated},
    {"proto.dtls_cmd_v2.UpgradeReq", "full_url", 1, kOptional},
    {"proto.dtls_cmd_v2.UpgradeReq", "user_name", 2, kOptional},
    {"proto.dtls_cmd_v2.UpgradeReq", "password", 3, kOptional},
    {"proto.dtls_cmd_v2.UpgradeReq", "id", 4, kOptional},
    {"proto.dtls_cmd_v2.UpgradeReq", "sha256", 5, kOptional},
    {"proto.dtls_cmd_v2.UpgradeReq", "use_new_script", 6, kOptional},
    {"proto.dtls_cmd_v2.UpgradeReq", "force_download", 7, kOptional},
    {"proto.dtls_cmd_v2.UpgradeResp", "result", 1, kOptional},
    {"proto.dtls_cmd_v2.UpgradeResp", "is_ok", 2, kOptional},
    {"proto.dtls_cmd_v2.SystemCmdReq", "timeout_in_sec", 1, kOptional},
    {"proto.dtls_cmd_v2.SystemCmdReq", "cmd", 2, kOptional},
    {"proto.dtls_cmd_v2.SystemCmdResp", "cmd_failed", 1, kOptional},
    {"proto.dtls_cmd_v2.SystemCmdResp", "cmd_timeout", 2, kOptional},
    {"proto.dtls_cmd_v2.SystemCmdResp", "cmd_output_overflow", 3, kOptional},
    {"proto.dtls_cmd_v2.SystemCmdResp", "cmd_result", 4, kOptional},
    {"proto.dtls_cmd_v2.PasswordReq", "correlation_id", 1, kOptional},
    {"proto.dtls_cmd_v2.PasswordReq", "current_password", 2, kOptional},
    {"proto.dtls_cmd_v2.PasswordReq", "new_password", 3, kOptional},
    {"proto.dtls_cmd_v2.PasswdResp", "result", 1, kOptional},
    {"proto.dtls_cmd_v2.PasswdResp", "is_ok", 2, kOptional},
    {"proto.device_password_status", "configuration", 1, kOptional},
    {"proto.device_password_status", "is_expired", 2, kOptional},
    {"proto.device_password_status", "is_enabled", 3, kOptional},
    {"proto.device_password_status", "last_updated", 4, kOptional},
    {"proto.device_password_status", "expires_at", 5, kOptional},
    {"proto.device_password_status", "last_correlation_id", 6, kOptional},
    {"proto.device_password_status", "last_applied_id", 7, kOptional},
    {"proto.set_password_request", "correlation_id", 1, kOptional},
    {"proto.set_password_request", "current_password", 2, kOptional},
    {"proto.set_password_request", "new_password", 3, kOptional},
    {"proto.set_password_response", "result", 1, kOptional},
    {"proto.set_password_response", "password_status", 2, kOptional},
    {"proto.set_password_response", "error_message", 3, kOptional},
    {"proto.set_password_response", "correlation_id", 4, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_id", 1, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_type", 2, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_category", 3, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "connectivity_type", 4, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "os_type", 5, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "os_version", 6, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "client_version_name", 7, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "client_version_number", 8, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_uptime", 9, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "client_core_version", 10, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "mfa_cookie", 11, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "visible_device_id", 12, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "visible_device_name", 13, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "sso_session", 14, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "sso_cookie", 15, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "capabilities", 16, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "client_release_group", 17, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "is_tcp", 18, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_mac_address", 19, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_uuid", 20, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "client_config_version", 21, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "all_mac_addresses", 22, kRepeated},
    {"proto.dtls_cmd_v2.RegisterVpnClientReq", "capabilities_higher", 23, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "is_site", 1, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "ip", 2, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "dns_server1", 3, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "dns_server2", 4, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "result", 5, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "result_msg", 6, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "dns_domains", 7, kRepeated},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "account_srv_from", 8, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "account_srv_to", 9, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "mfa_always_prompt", 10, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "pop_name", 11, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "pop_id", 12, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "pop_group", 13, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "worker_id", 14, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "is_china_pop", 15, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "client_src_ip", 16, kOptional},
    {"proto.dtls_cmd_v2.RegisterVpnClientResp", "zavod_time_epoch_msec", 17, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientReq", "os_type", 1, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientReq", "device_certificate", 2, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientReq", "challenge", 3, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientReq", "status", 4, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientResp", "result", 1, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientResp", "certificate_hint", 2, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientResp", "challenge_encrypted", 3, kOptional},
    {"proto.dtls_cmd_v2.CertificateVpnClientResp", "result_msg", 4, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "oesis_version", 1, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "os_type", 2, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "products", 3, kRepeated},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "joined_domain", 4, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "capabilities", 5, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "device_joined_domain", 6, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "posture_config_id", 7, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "posture_config_version", 8, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportReq", "posture_os_info", 9, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "type", 1, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "vendor_id", 2, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "product_id", 3, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "properties", 4, kRepeated},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "attributes", 5, kRepeated},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "vendor_name", 6, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureProduct", "product_name", 7, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureProperty", "id", 1, kRequired},
    {"proto.dtls_cmd_v2.DevicePostureProperty", "value", 2, kRequired},
    {"proto.dtls_cmd_v2.DeviceDomainJoined", "on_prem_AD", 1, kOptional},
    {"proto.dtls_cmd_v2.DeviceDomainJoined", "azure_AD", 2, kOptional},
    {"proto.dtls_cmd_v2.DeviceOnPremADJoined", "domain_flat", 1, kOptional},
    {"proto.dtls_cmd_v2.DeviceOnPremADJoined", "domain_full", 2, kOptional},
    {"proto.dtls_cmd_v2.DeviceOnPremADJoined", "guid", 3, kOptional},
    {"proto.dtls_cmd_v2.DeviceAzureADJoined", "tenant_id", 1, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "full_version", 1, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "name", 2, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "computer_type", 3, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "os_architecture", 4, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "host_name", 5, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "build_version", 6, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "build", 7, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "major", 8, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "minor", 9, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "patch", 10, kOptional},
    {"proto.dtls_cmd_v2.OsInfo", "build_num", 11, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportResp", "result", 1, kOptional},
    {"proto.dtls_cmd_v2.DevicePostureReportResp", "result_msg", 2, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyReq", "os_type", 1, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyReq", "is_connecting", 2, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyResp", "periodic_report_secs", 1, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyResp", "os_is_blocked", 2, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyResp", "certificate_required", 3, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyResp", "certificate_hint", 4, kOptional},
    {"proto.dtls_cmd_v2.DevicePosturePolicyResp", "product_type", 5, kRepeated},
    {"proto.dtls_cmd_v2.DevicePosturePolicyResp", "products", 6, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "reason", 1, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "time_to_expire_sec", 2, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "sdp_host_confidence_level", 3, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "sdp_host_access_level", 4, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "sdp_host_access_level_for_high_confidence", 5, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "access_policy_message", 6, kOptional},
    {"proto.dtls_cmd_v2.DisconnectReq", "grace_time", 7, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "never_off_enabled", 1, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "never_off_bypass_seed", 2, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "connect_on_boot", 3, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "start_minimized", 4, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "override_active", 5, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "never_off_enabled_macos", 6, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "never_off_enabled_ios", 7, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "never_off_enabled_android", 8, kOptional},
    {"proto.dtls_cmd_v2.ConfigurationUpdateReq", "never_off_enabled_linux", 9, kOptional},
    {"proto.dtls_cmd_v2.AlwaysOnBypassRequest", "bypass_timestamp", 1, kOptional},
    {"proto.dtls_cmd_v2.AlwaysOnBypassRequest", "bypass_method", 2, kOptional},
    {"proto.dtls_cmd_v2.AlwaysOnBypassRequest", "bypass_duration_sec", 3, kOptional},
    {"proto.dtls_cmd_v2.AlwaysOnBypassRequest", "bypass_reason", 4, kOptional},
    {"proto.dtls_cmd_v2.ReportNeverOffBypassReq", "timestamps", 1, kRepeated},
    {"proto.dtls_cmd_v2.ReportNeverOffBypassReq", "bypass_requests", 2, kRepeated},
    {"proto.dtls_cmd_v2.HandleMfaPinCodeReq", "pin_code", 1, kOptional},
    {"proto.dtls_cmd_v2.HandleMfaPinCodeRes", "pin_code_valid", 1, kOptional},
    {"proto.dtls_cmd_v2.HandleMfaPinCodeRes", "mfa_cookie", 2, kOptional},
    {"proto.dtls_cmd_v2.ReportStabilityLevel", "stability_level", 1, kOptional},
    {"proto.dtls_cmd_v2.DetectedNetworksReport", "revision", 1, kOptional},
    {"proto.dtls_cmd_v2.DetectedNetworksReport", "detectedNetworkIds", 2, kRepeated},
    {"proto.dtls_cmd_v2.SeqTrackerStats", "incoming_seq", 1, kOptional},
    {"proto.dtls_cmd_v2.SeqTrackerStats", "missing_seq", 2, kOptional},
    {"proto.dtls_cmd_v2.SeqTrackerStats", "ofo_seq", 3, kOptional},
    {"proto.dtls_cmd_v2.VpnStats", "zavod_stats", 1, kOptional},
    {"proto.dtls_cmd_v2.VpnStats", "client_stats", 2, kOptional},
    {"proto.dtls_cmd_v2.UserNotification", "title", 1, kOptional},
    {"proto.dtls_cmd_v2.UserNotification", "body", 2, kOptional},
    {"proto.dtls_cmd_v2.EchoResp", "payload", 1, kOptional},
    {"proto.dtls_cmd_v2.BypassActivityEntry", "ip_appearences_counter", 2, kOptional},
};

// Fields whose numbers the neighbouring-service listings give.
const FieldRow kListedFields[] = {
    // proto.client_notifications
    {"proto.client_notifications.ClientNotifications", "account_id", 1, kOptional},
    {"proto.client_notifications.ClientNotifications", "user_id", 2, kOptional},
    {"proto.client_notifications.ClientNotifications", "device_id", 3, kOptional},
    {"proto.client_notifications.ClientNotifications", "os_type", 4, kOptional},
    {"proto.client_notifications.ClientNotifications", "os_version", 5, kOptional},
    {"proto.client_notifications.ClientNotifications", "client_build_num_str", 6, kOptional},
    {"proto.client_notifications.ClientNotifications", "client_build_number_major", 7, kOptional},
    {"proto.client_notifications.ClientNotifications", "client_build_number_minor", 8, kOptional},
    {"proto.client_notifications.ClientNotifications", "client_build_number_patch", 9, kOptional},
    {"proto.client_notifications.ClientNotifications", "client_build_number_build", 10, kOptional},
    {"proto.client_notifications.ClientNotifications", "events", 60, kRepeated},
    {"proto.client_notifications.ClientEvent", "current_state", 2, kOptional},
    {"proto.client_notifications.ClientEvent", "event_type", 3, kOptional},
    {"proto.client_notifications.ClientEvent", "extra_data", 12, kRepeated},
    {"proto.client_notifications.ClientEvent", "epoch_time_ms", 13, kOptional},
    {"proto.client_notifications.ClientEventExtraData", "preflight_checks_report", 3, kOptional},
    {"proto.client_notifications.ClientEventExtraData", "upgrade_event_data", 17, kOptional},
    {"proto.client_notifications.ClientEventExtraData", "upload_logs_event_data", 20, kOptional},
    {"proto.client_notifications.UploadLogsEventData", "source", 1, kOptional},
    {"proto.client_notifications.UploadLogsEventData", "state", 2, kOptional},
    {"proto.client_notifications.UploadLogsEventData", "error_code", 3, kOptional},
    {"proto.client_notifications.UploadLogsEventData", "reference_id", 4, kOptional},
    {"proto.client_notifications.UploadLogsEventData", "upload_url", 5, kOptional},
    {"proto.client_notifications.UploadLogsEventData", "curl_error", 6, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_event_type", 1, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_failure_type", 2, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_details", 3, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_download_url", 4, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_version", 5, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_mode_old", 6, kOptional},
    {"proto.client_notifications.UpgradeEventData", "upgrade_mode_new", 7, kOptional},
    {"proto.client_notifications.ClientPreflightChecksReport", "connectivity_test", 1, kOptional},
    {"proto.client_notifications.ClientPreflightChecksReport", "captive_portal_test", 2, kOptional},
    {"proto.client_notifications.ClientPreflightChecksReport", "office_mode_test", 3, kOptional},
    {"proto.client_notifications.ClientPreflightChecksReport", "edgelet_account_id", 4, kOptional},
    {"proto.client_notifications.ClientPreflightChecksReport", "in_office_mode", 5, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "address", 1, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "name", 2, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "country_code", 3, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "rtt", 4, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "pop_penalty", 5, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "pop_load_penalty", 6, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "location_bonus", 7, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "final_penalty", 8, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "weighted_penalty", 9, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "pop_status", 10, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "is_private", 11, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "probe_retry_count", 12, kOptional},
    {"proto.client_notifications.SteeringCandidatePop", "probe_rtt_per_retry", 13, kRepeated},
    {"proto.client_notifications.ClientSteeringConnectResult", "candidate_index", 1, kOptional},
    {"proto.client_notifications.ClientSteeringConnectResult", "total_candidates", 2, kOptional},
    {"proto.client_notifications.ClientSteeringConnectResult", "candidate", 3, kOptional},
    {"proto.client_notifications.ClientCountryLimitationsReport", "url", 1, kOptional},
    {"proto.client_notifications.ClientCountryLimitationsReport", "server_error_code", 2, kOptional},
    {"proto.client_notifications.ClientCountryLimitationsReport", "invalid_file", 3, kOptional},
    {"proto.client_notifications.ClientCountryLimitationsReport", "outdated_fb", 4, kOptional},
    {"proto.client_notifications.ClientCountryLimitationsReport", "hardcoded_fb", 5, kOptional},
    {"proto.client_notifications.device_statistics", "password_status", 18, kOptional},

    // proto (synthetic probing, last-mile statistics, key types)
    {"proto.SyntheticProbingConfig", "destinations", 1, kRepeated},
    {"proto.SyntheticProbingConfig", "report_interval", 2, kOptional},
    {"proto.SyntheticProbingConfig", "disabled_interfaces", 3, kAny},
    {"proto.SyntheticProbingConfig", "enabled", 4, kOptional},
    {"proto.SyntheticProbingConfig", "predefined_destinations", 5, kRepeated},
    {"proto.SyntheticProbingConfig", "apply_predefined_destinations", 6, kOptional},
    {"proto.SyntheticProbingConfig", "hardware_metrics_interval", 7, kOptional},
    {"proto.SyntheticProbingDestinations", "host", 1, kOptional},
    {"proto.SyntheticProbingDestinations", "monitor_type", 2, kOptional},
    {"proto.SyntheticProbingDestinations", "transport", 3, kOptional},
    {"proto.SyntheticProbingDestinations", "destination_type", 4, kOptional},
    {"proto.SyntheticProbingDestinations", "interval", 5, kOptional},
    {"proto.SyntheticProbingDestinations", "dont_allow_expensive", 6, kOptional},
    {"proto.SyntheticProbingDestinations", "dst_port_ho", 7, kOptional},
    {"proto.SyntheticProbingDestinations", "id", 8, kOptional},
    {"proto.SyntheticProbingDestinations", "interval_user", 9, kOptional},
    {"proto.SyntheticProbingDestinations", "report_count", 10, kOptional},
    {"proto.SyntheticProbingDestinations", "predefined_dest", 11, kOptional},
    {"proto.tunnel_last_mile_info", "site_key", 1, kRequired},
    {"proto.tunnel_last_mile_info", "device_id", 2, kRequired},
    {"proto.tunnel_last_mile_info", "last_mile_stats", 3, kRepeated},
    {"proto.tunnel_last_mile_info", "interface_name", 4, kOptional},
    {"proto.tunnel_last_mile_info", "pop_id", 5, kOptional},
    {"proto.tunnel_last_mile_info", "physical_port", 6, kOptional},
    {"proto.tunnel_last_mile_info", "account_id", 7, kOptional},
    {"proto.tunnel_last_mile_info", "user_id", 8, kOptional},
    {"proto.tunnel_last_mile_info", "site_id", 9, kOptional},
    {"proto.tunnel_last_mile_info", "device_name", 10, kOptional},
    {"proto.tunnel_last_mile_info", "device_connection_origin", 11, kOptional},
    {"proto.UserKey", "account_id", 1, kRequired},
    {"proto.UserKey", "site_id", 2, kRequired},
    {"proto.wan_monitor_stats", "timestamp", 1, kOptional},
    {"proto.wan_monitor_stats", "destinations", 2, kRepeated},
    {"proto.wan_monitor_stats", "interface_name", 3, kOptional},
    {"proto.wan_monitor_stats", "spm_transport_type", 4, kOptional},
    {"proto.wan_monitor_stats", "mac_address", 5, kOptional},
    {"proto.wan_monitor_dst_stats", "destination", 1, kOptional},
    {"proto.wan_monitor_dst_stats", "packet_loss", 2, kOptional},
    {"proto.wan_monitor_dst_stats", "rtt", 3, kOptional},
    {"proto.wan_monitor_dst_stats", "sample_count", 4, kOptional},
    {"proto.wan_monitor_dst_stats", "spm_destination_type", 5, kOptional},
    {"proto.wan_monitor_dst_stats", "spm_monitor_type", 6, kOptional},
    {"proto.wan_monitor_dst_stats", "pop_id", 7, kOptional},
    {"proto.wan_monitor_dst_stats", "sample_interval_sec", 8, kOptional},

    // dembus (proto3: singular fields report LABEL_OPTIONAL)
    {"dembus.Sdp2DemMsg", "type", 1, kAny},
    {"dembus.Sdp2DemMsg", "dem_init", 2, kAny},
    {"dembus.Sdp2DemMsg", "sdp_update", 3, kAny},
    {"dembus.Sdp2DemMsg", "spm_enabled", 4, kAny},
    {"dembus.Sdp2DemMsg", "hw_enabled", 5, kAny},
    {"dembus.Sdp2DemMsg", "pop_probe_enabled", 6, kAny},
    {"dembus.Sdp2DemMsg", "init_hw_counters", 7, kAny},
    {"dembus.Sdp2DemMsg", "no_user_office_mode", 8, kAny},
    {"dembus.Sdp2DemMsg", "device_id", 9, kAny},
    {"dembus.Sdp2DemMsg", "tunnel_api_ignore_private_ip", 10, kAny},
    {"dembus.DemInitialization", "device_id", 1, kAny},
    {"dembus.DemInitialization", "log_directory", 2, kAny},
    {"dembus.DemInitialization", "version", 3, kAny},
    {"dembus.DemInitialization", "device_name", 4, kAny},
    {"dembus.DemInitialization", "work_folder", 5, kAny},
    {"dembus.DemInitialization", "service_enabled", 6, kAny},
    {"dembus.SdpUpdate", "tunnel_state", 1, kAny},
    {"dembus.SdpUpdate", "tunnel_interface_address", 2, kAny},
    {"dembus.SdpUpdate", "pop_address", 3, kAny},
    {"dembus.SdpUpdate", "pop_id", 4, kAny},
    {"dembus.SdpUpdate", "oot_adapter_address", 5, kAny},
    {"dembus.SdpUpdate", "oot_gw_address", 6, kAny},
    {"dembus.SdpUpdate", "configure_interval", 7, kAny},
    {"dembus.SdpUpdate", "pop_service_address", 8, kAny},
    {"dembus.SdpUpdate", "enablers", 9, kAny},
    {"dembus.SdpUpdate", "oot_interface_mac_address", 10, kAny},
    {"dembus.SdpUpdate", "oot_interface_name", 11, kAny},
    {"dembus.DemEnablers", "traceroute", 1, kAny},
    {"dembus.DemSpmEnabled", "enabled", 1, kAny},
    {"dembus.DemHwEnabled", "enabled", 1, kAny},
    {"dembus.NoUserOfficeMode", "enabled", 1, kAny},
    {"dembus.tunnelApiIgnorePrivateIp", "enabled", 1, kAny},
    {"dembus.PopProbeEnabled", "enabled_out_tunnel", 1, kAny},
    {"dembus.PopProbeEnabled", "enabled_in_tunnel", 2, kAny},
    {"dembus.InitHwCounters", "dataUploadIntervals", 1, kAny},
    {"dembus.UpdateDeviceId", "device_id", 1, kAny},
    {"dembus.Dem2SdpMsg", "type", 1, kAny},
    {"dembus.Dem2SdpMsg", "svc_enabled", 2, kAny},
    {"dembus.Dem2SdpMsg", "dem_endpoint_telemetry", 3, kAny},
    {"dembus.SvcEnabled", "enabled", 1, kAny},

    // proto.dem_endpoint_telemetry
    {"proto.dem_endpoint_telemetry.DemEndpointTelemetry", "state", 1, kOptional},
    {"proto.dem_endpoint_telemetry.DemEndpointTelemetry", "trigger", 2, kOptional},
    {"proto.dem_endpoint_telemetry.DemEndpointTelemetry", "event", 3, kOptional},
    {"proto.dem_endpoint_telemetry.DemState", "tunnel_state", 1, kOptional},
    {"proto.dem_endpoint_telemetry.DemState", "traceroute", 2, kOptional},
    {"proto.dem_endpoint_telemetry.DemState", "service", 3, kOptional},
    {"proto.dem_endpoint_telemetry.DemEventTelemetry", "event_type", 1, kOptional},
    {"proto.dem_endpoint_telemetry.DemEventTelemetry", "result", 2, kOptional},
    {"proto.dem_endpoint_telemetry.DemEventTelemetry", "failure_reason", 3, kOptional},
    {"proto.dem_endpoint_telemetry.DemEventTelemetry", "error_msg", 4, kOptional},

    // proto.dataflow.measures
    {"proto.dataflow.measures.Measures", "common", 1, kOptional},
    {"proto.dataflow.measures.Measures", "oob_ucaas", 11, kOptional},
    {"proto.dataflow.measures.Measures", "traceroute", 12, kOptional},
    {"proto.dataflow.measures.Measures", "risk_score", 13, kOptional},
    {"proto.dataflow.measures.Measures", "device_activities", 14, kOptional},
    {"proto.dataflow.measures.Measures", "probe_measure", 15, kOptional},
    {"proto.dataflow.measures.Measures", "ai_security", 16, kOptional},
    {"proto.dataflow.measures.Measures.CommonFields", "account_id", 1, kOptional},
    {"proto.dataflow.measures.MeasureWrapper", "base_fields", 1, kOptional},
    {"proto.dataflow.measures.MeasureWrapper", "dem_hardware_metrics_report", 11, kOptional},
    {"proto.dataflow.measures.BaseFields", "user_id", 1, kOptional},
    {"proto.dataflow.measures.BaseFields", "account_id", 2, kOptional},
    {"proto.dataflow.measures.BaseFields", "site_id", 3, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "timestamp", 1, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "device_id", 2, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "source", 3, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "hardware_metrics", 4, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "device_name", 5, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "mac_address", 6, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "device_connection_origin", 7, kOptional},
    {"proto.dataflow.measures.DemHardwareMetricsReport", "hostname", 8, kOptional},
    {"proto.dataflow.measures.HardwareMetrics", "system_cpu_utilization", 1, kOptional},
    {"proto.dataflow.measures.HardwareMetrics", "system_memory_utilization", 2, kOptional},
    {"proto.dataflow.measures.HardwareMetrics", "wifi_signal_strength", 3, kOptional},
    {"proto.dataflow.measures.HardwareMetrics", "wifi_ssid", 4, kOptional},
    {"proto.dataflow.measures.HardwareMetrics", "network_adapter", 5, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "connection_type", 1, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "interface_name", 2, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "security", 3, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "tx_rate_kbps", 4, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "rx_rate_kbps", 5, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "ip_address", 6, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "default_gateway_ip", 7, kOptional},
    {"proto.dataflow.measures.NetworkAdapterMetrics", "wifi", 8, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "bssid", 1, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "country_code", 2, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "channel", 3, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "band", 4, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "channel_width", 5, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "phy_mode", 6, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "mcs_index", 7, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "nss", 8, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "noise_dbm", 9, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "snr_db", 10, kOptional},
    {"proto.dataflow.measures.WifiMetrics", "metrics_unavailable", 11, kOptional},

    // proto.dataflow.measures.producers
    {"proto.dataflow.measures.producers.ProbeMeasure", "traceroutes", 1, kRepeated},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "interface", 1, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "destination", 2, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "transport_type", 3, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "monitor_type", 4, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "pop_id", 5, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "site_id", 6, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "sequences", 7, kRepeated},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "device_name", 8, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "sample_interval", 9, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "time_stamp", 10, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "user_id", 11, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "cycles", 12, kRepeated},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "prob_id", 13, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "destination_type", 14, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "destination_port", 15, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure", "device_id", 16, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Hop", "ttl", 1, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Hop", "ip", 2, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Hop", "rtt", 3, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Sequence", "time_stamp", 1, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Sequence", "hops", 2, kRepeated},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Sequence", "dest_reached", 3, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Cycle", "time_stamp", 1, kOptional},
    {"proto.dataflow.measures.producers.TracerouteMeasure.Cycle", "sequences", 2, kRepeated},
};

struct EnumRow {
  const char* enumeration;
  std::vector<std::pair<const char*, int>> values;
};

// Every value the tables list. Enumerations listed only in part name just the
// values in use; those are checked, the rest is free.
const std::vector<EnumRow>& enumRows() {
  static const std::vector<EnumRow> rows = {
    {"proto.SplitTunnelMode",
     {{"SPLIT_TUNNEL_MODE_UNSPECIFIED", 0}, {"SPLIT_TUNNEL_MODE_DEFAULT_TO_ZAVO", 1},
      {"SPLIT_TUNNEL_MODE_DEFAULT_OUT", 2}}},
    {"proto.conn_reason",
     {{"USER_CONNECT", 0}, {"OPTIMAL_POP_SWITCH", 1}, {"UNKNOWN_REASON", 2},
      {"EVICT_TUNNEL", 3}, {"POP_MAINTENANCE", 4}, {"EDGELET_RESTART", 5},
      {"PRECEDENCE_CFG_UPDATE", 6}, {"EXTRA_DATA_UPDATE", 7}, {"INTERNAL_ERROR", 8},
      {"INTERFACE_DISCONNECT", 9}, {"INTERNET_LOST", 10}, {"USER_REQUEST", 11},
      {"POP_RESTART", 12}, {"BETTER_PRECEDENCE", 13}, {"NO_AVAILABLE_ENTRY", 14},
      {"ZAVO_UNREACHABLE", 15}, {"POP_DEPLOY", 16}, {"HA_FOLLOW", 17}, {"NO_SLA", 18},
      {"POP_HIGH_LOAD", 19}, {"REDIRECT_BY_POP", 20}, {"MOVE_LOCATION", 21},
      {"ALT_PRIMARY_PORT_UPDATE", 22}}},
    {"proto.edgelet_dest_type",
     {{"preferredIP", 1}, {"staticIP", 2}, {"domain", 3}}},
    {"proto.device_category",
     {{"DEVICE_CATEGORY_UNKNOWN", 0}, {"DEVICE_CATEGORY_MOBILE_PHONE", 1},
      {"DEVICE_CATEGORY_TABLET", 2}, {"DEVICE_CATEGORY_EDGELET", 3},
      {"DEVICE_CATEGORY_DESKTOP", 4}, {"DEVICE_CATEGORY_VM", 5}}},
    {"proto.client_conn_type",
     {{"CONN_UNKNOWN", 0}, {"CONN_WIFI", 1}, {"CONN_3G", 2}, {"CONN_WIRED", 3},
      {"CONN_MPLS", 4}, {"CONN_S2S", 5}}},
    {"proto.ClientOsType",
     {{"OS_UNKNOWN", 0}, {"OS_ANDROID", 1}, {"OS_IOS", 2}, {"OS_LINUX", 3},
      {"OS_WINDOWS", 4}, {"OS_MAC", 5}, {"OS_IPHONE", 6}, {"OS_EMBEDDED", 7},
      {"OS_CHROME", 8}, {"OS_LAST", 9}}},
    {"proto.edgelet_stability_level",
     {{"DEFCON_ALFA", 1}, {"DEFCON_BRAVO", 2}, {"DEFCON_CHARLIE", 3},
      {"DEFCON_DELTA", 4}, {"DEFCON_ECHO", 5}}},
    {"proto.outlet_entry_id",
     {{"outlet_undefined", 0}, {"wan_1", 1}, {"wan_2", 2}, {"wan_3", 3}, {"wan_4", 4},
      {"wan_5", 5}, {"wan_6", 6}, {"wan_7", 7}, {"wan_8", 8}, {"wan_9", 9},
      {"wan_10", 10}, {"wan_11", 11}, {"wan_12", 12}, {"alternative_wan", 13},
      {"alternative_wan_2", 14}, {"selector", 15}, {"outlet_default", 16},
      {"outlet_max", 17}, {"automatic", 18}, {"global_outlet", 19}, {"regional", 20},
      {"off_cloud_recovery", 21}, {"off_cloud_transport", 22}, {"site_shaper", 23},
      {"wan_13", 24}, {"wan_14", 25}, {"wan_15", 26}, {"wan_16", 27}}},
    {"proto.multi_tunnel_mode",
     {{"ACTIVE_PASSIVE", 0}, {"ACTIVE_ACTIVE", 1}}},
    {"proto.client_release_group",
     {{"UNSPECIFIED", 0}, {"GA", 1}, {"BETA", 2}}},
    {"proto.device_posture_product_type",
     {{"invalid", 0}, {"antimalware", 1}, {"disk_encryption", 2}, {"firewall", 3},
      {"backup", 4}, {"patch_management", 5}, {"joined_domain", 6}, {"certificate", 7},
      {"dlp", 8}, {"client_sdp", 9}, {"client_os", 10}, {"registry", 11},
      {"process", 12}, {"plist", 13}, {"mdm", 14}, {"client_os_version", 15},
      {"external_device_risk", 16}}},
    {"proto.ConfidenceLevel",
     {{"HIGH", 0}, {"LOW", 1}}},
    {"proto.AccessLevel",
     {{"ALL_ACCESS", 0}, {"INTERNET_ONLY", 1}, {"WAN_ONLY", 2}, {"NO_ACCESS", 3}}},
    {"proto.AlwaysOnBypassMethod",
     {{"BYPASS_CODE", 0}, {"USER_CONTROLLED", 1}, {"RECOVERY_MODE", 2},
      {"REMOTE_ACTION", 3}}},
    {"proto.dtls_cmd_v2.Command.Id",
     {{"echo", 0}, {"get_uptime", 1}, {"set_recovery_details_obsolete", 2},
      {"get_stats", 3}, {"system_cmd", 4}, {"upgrade", 5}, {"switch_fec_mode", 6},
      {"set_bypass_addresses", 7}, {"get_bypass_addresses_activity_log", 8},
      {"reconnect", 9}, {"register_edgelet", 10}, {"keepalive", 11}, {"get_info", 12},
      {"set_inactivity_timeout", 13}, {"set_edgelet_data_obsolete", 14},
      {"pmtud_test", 15}, {"bind_multi_tunnel", 16}, {"unbind_muli_tunnel", 17},
      {"mtu_update", 18}, {"set_cookie_obsolete", 19}, {"register_vpn_client", 20},
      {"handle_mfa_pin_code", 21}, {"disconnect", 22}, {"report_stability_level", 23},
      {"configuration_update", 24}, {"report_never_off_bypass", 25},
      {"change_zavo_srv_range", 26}, {"session_will_expire", 27},
      {"download_edgelet_version", 28}, {"set_password", 29}}},
    {"proto.dtls_cmd_v2.Command.Type",
     {{"request", 0}, {"response", 1}}},
    {"proto.dtls_cmd_v2.vpn_user_reg_result",
     {{"SUCCESS", 0}, {"MFA_COOKIE_NOT_VALID", 1}, {"USER_NOT_ALLOWED", 2},
      {"DEVICE_REVOKED", 3}, {"SSO_COOKIE_NOT_VALID", 4}, {"OS_IN_BLACKLIST", 5},
      {"SSO_NEEDED", 6}, {"SSO_NOT_ALLOWED", 7}, {"CERT_NEEDED", 8},
      {"CERT_CHALLENGE_NEEDED", 9}, {"CERT_FAILED", 10}, {"DEVICE_POSTURE_NEEDED", 11},
      {"SEND_SMS", 12}, {"FAILURE", 13}, {"DEVICE_POSTURE_FAILED", 14},
      {"UNKNOWN_WORSPACE", 15}, {"WRONG_LOGIN", 16}, {"INVALID_REG_CODE", 17},
      {"SITE_IN_BLACKLIST", 18}, {"PRELOGIN_IS_NOT_ALLOWED", 19},
      {"SSO_LOGIN_FAILURE", 20}, {"USER_NOT_FOUND", 21}, {"AUTH_FAILURE", 22},
      {"OAUTH2_ERROR", 23}, {"INTERNAL_ISSUE", 24}, {"OFFICE_MODE_WRONG_ACCOUNT", 25},
      {"DEVICE_CODE_OBTAINED", 26}, {"AUTHORIZATION_PENDING", 27},
      {"AUTHORIZATION_DECLINED", 28}, {"BAD_VERIFICATION_CODE", 29},
      {"EXPIRED_TOKEN", 30}, {"INVALID_GRANT", 31}, {"SLOW_DOWN", 32},
      {"ACCESS_DENIED", 33}, {"JWT_CANNOT_BE_VERIFIED", 34},
      {"MFA_NO_PHONE_NUMBER", 35}, {"INVALID_USER_SECRETS", 36},
      {"POP_NOT_ALLOWED_FOR_ACCOUNT", 37}, {"KERBEROS_NOT_CONFIGURED", 39},
      {"KERBEROS_TICKET_REJECTED", 40}, {"UNUSED_PLACEHOLDER_41", 41},
      {"UNUSED_PLACEHOLDER_42", 42}, {"UNUSED_PLACEHOLDER_43", 43},
      {"UNUSED_PLACEHOLDER_44", 44}, {"UNUSED_PLACEHOLDER_45", 45},
      {"UNUSED_PLACEHOLDER_46", 46}, {"UNUSED_PLACEHOLDER_47", 47},
      {"UNUSED_PLACEHOLDER_48", 48}}},
    {"proto.dtls_cmd_v2.certificate_err_codes",
     {{"no_error", 0}, {"no_certificate", 1}, {"certificate_expired", 2},
      {"certificate_revoked", 3}, {"no_private_key", 4},
      {"challenage_decryption_failed", 5}, {"unknown", 6}}},
    {"proto.dtls_cmd_v2.disconnect_reason",
     {{"UNKNOWN", 0}, {"MFA_COOKIE_EXPIRED", 1}, {"MFA_DEVICE_REVOKED", 2},
      {"SSO_COOKIE_EXPIRED", 3}, {"EDGELET_UNASSIGNED", 4}, {"MFA_LOGIN_REQUIRED", 5},
      {"CERT_REQUIRED", 6}, {"CERT_CHALLENGE_REQUIRED", 7}, {"CERT_ERROR", 8},
      {"POSTURE_ERROR", 9}, {"MFA_SESSION_WILL_EXPIRE", 10},
      {"SSO_SESSION_WILL_EXPIRE", 11}, {"POLICY_DECISION_CHANGED", 12},
      {"POSTURE_CONFIG_VERSION_CHANGED", 13}}},
    {"proto.dtls_cmd_v2.device_posture_result",
     {{"POSTURE_ALLOWED", 0}, {"POSTURE_BLOCKED", 1}, {"POSTURE_CONFIG_CHANGED", 2}}},
    {"proto.dtls_cmd_v2.device_posture_property_id",
     {{"version", 1}, {"encrypted_partition", 2}}},
    {"proto.dtls_cmd_v2.device_posture_antimalware_attribute",
     {{"enabled", 1}, {"real_time_protection", 2}, {"signature_up_to_date", 3}}},
    {"proto.dtls_cmd_v2.device_posture_firewall_attribute",
     {{"fw_enabled", 1}}},
    {"proto.dtls_cmd_v2.device_posture_disk_encryption_attribute",
     {{"fully_encrypted", 1}, {"encryption_active", 2}, {"state_unencrypted", 3},
      {"state_encrypted", 4}, {"state_suspended", 5}, {"state_partial", 6},
      {"state_unknown", 7}}},
    {"proto.dtls_cmd_v2.device_posture_dlp_attribute",
     {{"dlp_enabled", 1}}},
    {"proto.dtls_cmd_v2.device_posture_registry_attribute",
     {{"registry_value_found", 1}, {"registry_data_matched", 2}}},
    {"proto.dtls_cmd_v2.device_posture_plist_attribute",
     {{"plist_value_found", 1}, {"plist_data_matched", 2}}},
    {"proto.dtls_cmd_v2.device_posture_process_attribute",
     {{"process_signature_validated", 1}}},
    {"proto.dtls_cmd_v2.client_capability_flags",
     {{"edgelet_config_obsolete", 1}, {"dtls_hdr_has_system_flags", 2},
      {"has_ts_on_iphdr_id", 4}, {"lan2_support", 8}, {"dtls_hdr_has_flags", 32},
      {"remote_ranges_support_obsolete", 64}, {"high_availability", 256},
      {"update_pulling_mechanism", 512}, {"metadata_support", 1024},
      {"bw_management", 2048}, {"support_tdt", 4096}, {"packet_dup", 8192},
      {"triple_wan", 16384}, {"reliable_metadata", 32768},
      {"reliable_metadata_wait_for_flow", 65536}, {"vrrp_interface_dst", 131072},
      {"support_self_service", 262144}, {"edgelet_unassign", 524288},
      {"edgelet_conf_dtls_keepalive", 1048576}, {"site2site_recovery", 2097152},
      {"assert_manager", 4194304}, {"edgelet_resilience", 8388608},
      {"off_cloud_transport", 16777216}, {"modules_only_compression", 33554432},
      {"edgelet_new_flow_flag", 67108864}, {"dtls_hdr_has_preserve_outlet", 134217728},
      {"has_outgoing_dtls_log", 268435456}, {"has_timeseries", 536870912},
      {"edgelet_lan_lag", 1073741824}}},
    {"proto.dtls_cmd_v2.client_capability_flags_high",
     {{"ha_multi_tunnel", 1}, {"stopped_using_bypass_log", 2},
      {"vpn_clnt_has_webserver", 4}, {"vpn_clnt_support_seq", 8},
      {"vpn_clnt_device_posture", 16}, {"vpn_clnt_support_iperf", 32},
      {"vpn_clnt_support_logout_notification", 64}, {"edgelet_pmtud_test", 128},
      {"vpn_clnt_extended_error_description", 256},
      {"vpn_clnt_empty_certificate", 512}, {"vpn_linux_sso_support", 1024},
      {"vpn_clnt_supports_auth_response_redirect", 2048}, {"lan_fw", 4096},
      {"edgelet_events", 8192}, {"edgelet_events_only", 16384},
      {"get_rt_status_proto", 32768}, {"dtls_hdr_has_dtls_flags", 65536},
      {"support_confidence_levels", 131072}, {"vpn_clnt_support_multi_tunnel", 262144},
      {"vpn_clnt_support_user_notifications", 524288}, {"edgelet_site_data", 1048576},
      {"lan_policy_l7", 2097152}, {"ignore_pmtud_packets", 4194304},
      {"vpn_clnt_detected_networks", 8388608}, {"validity_truncate", 16777216},
      {"edgelet_bypass_policy", 33554432}, {"site_shaper", 67108864},
      {"edgelet_lan_ips", 134217728}, {"edgelet_enc_data", 268435456},
      {"edgelet_is_internal_field", 536870912}, {"reset_flow_linger", 1073741824}}},
    {"proto.dtls_cmd_v2.client_capability_flags_higher",
     {{"edgelet_tcp_traceroute_probes", 1}, {"vpn_clnt_idp_token_validity", 2}}},
    {"proto.dtls_cmd_v2.client_register_req_flags",
     {{"first_register_after_unassign", 1}}},
    {"proto.dtls_cmd_v2.edgelet_platform",
     {{"not_set", 0}, {"VM", 1}, {"NATIVE", 4}}},
    {"proto.device_password_configuration",
     {{"DEVICE_PASSWORD_CONFIGURATION_UNSPECIFIED", 0},
      {"DEVICE_PASSWORD_CONFIGURATION_DEFAULT", 1},
      {"DEVICE_PASSWORD_CONFIGURATION_SET_LOCALLY", 2},
      {"DEVICE_PASSWORD_CONFIGURATION_SET_CENTRALLY", 3}}},
    {"proto.set_password_result",
     {{"SET_PASSWORD_RESULT_UNSPECIFIED", 0}, {"SET_PASSWORD_RESULT_APPLIED", 1},
      {"SET_PASSWORD_RESULT_WRONG_CURRENT_PASSWORD", 2},
      {"SET_PASSWORD_RESULT_POLICY_REJECTED", 3}, {"SET_PASSWORD_RESULT_DISABLED", 4},
      {"SET_PASSWORD_RESULT_INTERNAL_ERROR", 5}}},
    {"proto.spm_monitor_type",
     {{"icmp", 1}, {"http", 2}, {"https", 3}, {"dns", 4}, {"tcp", 5}, {"traceroute", 6},
      {"traceroute_tcp", 7}}},
    {"proto.spm_transport_type", {{"internet", 1}, {"tunnel", 2}}},
    {"proto.spm_destination_type",
     {{"internet_dest", 1}, {"wan_dest", 2}, {"pop_dest", 3}, {"lan_gw_dest", 4}}},
    {"proto.DeviceConnectionOrigin",
     {{"DEVICE_CONNECTION_ORIGIN_CLIENT", 0}, {"DEVICE_CONNECTION_ORIGIN_SITE", 1}}},
    {"proto.VpnClientUpgradeMode",
     {{"NO_AUTOMATIC_UPGRADE", 0}, {"AUTOMATIC_UPGRADE_SILENT", 1},
      {"AUTOMATIC_UPGRADE_WITH_NOTIFICATION", 2}}},
    {"proto.client_notifications.ClientState",
     {{"UNKNOWN", 0}, {"DISCONNECTED_IDLE", 1}, {"DISCONNECTED_FAILED", 2}, {"CONNECTING", 3},
      {"CONNECTED_UNAUTH", 4}, {"CONNECTED_UNAUTH_IN_BROWSER", 5}, {"CONNECTED_ESTABLISHED", 6},
      {"CONNECTED_OFFICE_MODE", 7}, {"CONNECTED_REAUTHENTICATING", 8},
      {"RECONNECTING_SILENT", 9}, {"RECONNECTING_VISIBLE", 10}}},
    {"proto.client_notifications.EventType",
     {{"CONNECT_ATTEMPT_START_BY_USER", 1}, {"CONNECT_ATTEMPT_START_BY_OS", 3},
      {"CONNECT_ATTEMPT_FAILED", 4}, {"CONNECT_ATTEMPT_WAITING", 6},
      {"CONNECT_AT_USER_LOGIN", 8}, {"CONNECT_SUCCEED", 9}, {"USER_DISCONNECTED", 10},
      {"TUNNEL_DISCONNECTED", 11}, {"PROCESS_STARTED", 13}, {"DEVICE_ENTERED_SLEEP", 14},
      {"DEVICE_EXITED_SLEEP", 15}, {"POP_DISCOVERY", 21}, {"PREFLIGHT_CHECKS", 22},
      {"STEERING_DISCOVERY", 23}, {"MANUAL_POP", 24}, {"GEOINFO_UPDATE", 25},
      {"LOCATION_PROHIBITED", 26}, {"SEGMENT_UPDATE", 27}, {"CHINA_PROBING_VIOLATION", 28},
      {"CLIENT_TIME_INFO", 29}, {"CLIENT_CONNECTION_CACHE_REPORT", 31}, {"UPGRADE_EVENT", 33},
      {"UPLOAD_LOGS_STATUS", 35}, {"DEM_TELEMETRY", 39}, {"SLEEP_ZAVO_CONTEXT_NULL", 40},
      {"WAKE_ZAVO_CONTEXT_NULL", 41}, {"SLEEP_ZAVO_NOT_INITIALIZED", 42},
      {"WAKE_ZAVO_NOT_INITIALIZED", 43}}},
    {"proto.client_notifications.ClientErrorCode",
     {{"ERR_OK", 0}, {"ERR_UNKNOWN", 12}, {"ERR_MEM", 18}, {"ERR_NOT_SUPPORTED", 19},
      {"ERR_RECONNECT_RECEIVED", 35}, {"ERR_POSTURE_REPORT_FAILED", 46},
      {"ERR_POP_NOT_ALLOWED_FOR_ACCOUNT", 99}, {"ERR_UPDATE_GEOINFO", 100},
      {"ERR_NETWORK_UNREACHABLE", 102}, {"ERR_NETWORK_CHANGE_IN_PREFLIGHT", 109},
      {"ERR_REG_RESULT_SUCCESS", 200}, {"ERR_REG_RESULT_SITE_IN_BLACKLIST", 218},
      {"ERR_USER_ABORTED_ON_CONNECTING", 219}, {"ERR_USER_ABORTED_IN_BROWSER", 220},
      {"ERR_USER_ABORTED_ON_RECONNECT", 221}, {"ERR_USER_ABORTED_UNAUTH", 222},
      {"ERR_REG_RESULT_PRELOGIN_IS_NOT_ALLOWED", 269},
      {"ERR_REG_RESULT_POP_NOT_ALLOWED_FOR_ACCOUNT", 287},
      {"ERR_REG_RESULT_UNUSED_PLACEHOLDER_48", 298}}},
    {"proto.client_notifications.GeneralClientError", {{"ERR_SET", 0}}},
    {"proto.client_notifications.ClientDnsResolveMethod",
     {{"DEFAULT", 0}, {"ZAVO", 1}, {"HARDCODED", 2}, {"MANUAL_IP", 3}, {"MANUAL_NAME", 4}}},
    {"proto.client_notifications.ConnCacheCheckType",
     {{"OFFICE_MODE_CHECK", 0}, {"CAPTIVE_PORTAL_CHECK", 1}}},
    {"proto.client_notifications.ConnCacheCheckResult",
     {{"UNKNOWN_STATE", 0}, {"IN_OFFICE", 1}, {"REMOTE_USER", 2}, {"CAPTIVE_PORTAL", 3},
      {"MAYBE_CAPTIVE_PORTAL", 4}}},
    {"proto.client_notifications.ClientPreflightChecksError",
     {{"TEST_SUCCESS", 0}, {"TEST_FAILURE", 1}, {"TEST_AVOIDED", 2}}},
    {"proto.client_notifications.UpgradeEventType",
     {{"UPGRADE_EVENT_UNKNOWN", 0}, {"UPGRADE_EVENT_DOWNLOAD_STARTED", 1},
      {"UPGRADE_EVENT_INSTALLER_ALREADY_VALID", 2}, {"UPGRADE_EVENT_FAILURE", 3},
      {"UPGRADE_EVENT_INSTALL_FAILED", 4}, {"UPGRADE_EVENT_VERSION_CHECK_ERROR", 5},
      {"UPGRADE_EVENT_MODE_CHANGED", 6}, {"UPGRADE_EVENT_DOWNLOAD_FINISHED", 7},
      {"UPGRADE_EVENT_SUCCESS", 8}, {"UPGRADE_EVENT_USER_APPROVED", 9},
      {"UPGRADE_EVENT_USER_POSTPONED", 10}, {"UPGRADE_EVENT_NEW_VERSION_DETECTED", 11},
      {"UPGRADE_EVENT_ROLLBACK_DETECTED", 12}, {"UPGRADE_EVENT_INSTALLER_STARTED", 13},
      {"UPGRADE_EVENT_AT_DISABLE_FAILED", 14}}},
    {"proto.client_notifications.UpgradeFailureType",
     {{"UPGRADE_UNKNOWN_FAILURE", 0}, {"UPGRADE_DOWNLOAD_WEB_EXCEPTION", 1},
      {"UPGRADE_DOWNLOAD_WIN32_EXCEPTION", 2}, {"UPGRADE_DOWNLOAD_GENERAL_EXCEPTION", 3},
      {"UPGRADE_INSTALLER_VALIDATION_FAILED", 4}, {"UPGRADE_CERTIFICATE_VERIFICATION_FAILED", 5},
      {"UPGRADE_INSTALLER_EXECUTION_FAILED", 6}, {"UPGRADE_VERSION_CHECK_WEB_EXCEPTION", 7},
      {"UPGRADE_INVALID_SERVICE_URL", 8}, {"UPGRADE_FILE_NOT_FOUND", 9},
      {"UPGRADE_FILE_EMPTY", 10}, {"UPGRADE_CHECKSUM_MISMATCH", 11},
      {"UPGRADE_VERSION_MISMATCH", 12}, {"UPGRADE_FILE_ACCESS_ERROR", 13}}},
    {"proto.client_notifications.UploadLogsSource",
     {{"UPLOAD_LOGS_IGNORE", 0}, {"UPLOAD_LOGS_UPGRADEMANAGER", 1},
      {"UPLOAD_LOGS_CONTACTSUPPORTBTN", 2}, {"UPLOAD_LOGS_TUNNELWEBCONSOLECOMMAND", 3},
      {"UPLOAD_LOGS_FEEDBACKMANAGER", 4}, {"UPLOAD_LOGS_CLICOMMAND", 5},
      {"UPLOAD_LOGS_REMOTEACTION", 6}}},
    {"proto.client_notifications.UploadLogsStateType",
     {{"UPLOAD_LOGS_UNKNOWN", 0}, {"UPLOAD_LOGS_STARTED", 1}, {"UPLOAD_LOGS_UPLOADING", 2},
      {"UPLOAD_LOGS_COMPLETED", 3}, {"UPLOAD_LOGS_FAILED", 4}}},
    {"proto.client_notifications.UploadLogsErrorCode",
     {{"UPLOAD_LOGS_NONE", 0}, {"UPLOAD_LOGS_FILE_NOT_FOUND", 1},
      {"UPLOAD_LOGS_FILE_TOO_LARGE", 2}, {"UPLOAD_LOGS_INVALID_REF_ID", 3},
      {"UPLOAD_LOGS_CURL_ERROR", 4}, {"UPLOAD_LOGS_NOT_ALLOWED_PATH", 5}}},
    {"proto.client_notifications.DevicePostureCollectionResultCode",
     {{"DEVICE_POSTURE_COLLECTION_RESULT_CODE_OK", 0},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_PARTIAL", 1},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_UNKNOWN", 2},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_TIMEOUT", 5},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_SLOT_TIMEOUT", 6},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_UNEXPECTED_EXCEPTION", 7},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_INVALID_CONFIGURATION", 10},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_ALLOCATION_FAILED", 11},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_NOT_INITIALIZED", 12},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_INITIALIZATION_FAILED", 13},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_EXECUTABLE_UNAVAILABLE", 20},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_LAUNCH_FAILED", 21},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_ABORTED", 22},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_INVALID_EXIT_CODE", 23},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_STDOUT_EMPTY", 24},
      {"DEVICE_POSTURE_COLLECTION_RESULT_CODE_JSON_INVALID", 25}}},
    {"proto.client_time.ClientTimeCategory", {{"CATEG_UNDEFINED", 0}, {"CATEG_CONNECT_TIME", 1}}},
    {"proto.client_time.ConnectTimeIds",
     {{"CONNECT_TIME_ID_UNDEFINED", 0}, {"CONNECT_TIME_ID_START", 1},
      {"CONNECT_TIME_ID_CONNECTING_START", 3}, {"CONNECT_TIME_ID_ZAVORUN_START", 5},
      {"CONNECT_TIME_ID_UT_REGISTER", 9}, {"CONNECT_TIME_ID_SLEEP", 18},
      {"CONNECT_TIME_ID_ZAVO_THREAD_START_REQUESTED", 30}}},
    {"dembus.TunnelState",
     {{"connected", 0}, {"disconnected", 1}, {"in_office", 2}, {"disconnected_no_sdp_users", 3},
      {"connected_web_only", 4}}},
    {"dembus.Sdp2DemMsg.MsgType",
     {{"init", 0}, {"update", 1}, {"start", 2}, {"stop", 3}, {"spmEnabled", 4},
      {"initHwCounters", 5}, {"hwEnabled", 6}, {"NoUsersOfficeMode", 7}, {"popProbeEnabled", 8},
      {"stopHwCounters", 9}, {"startHwCounters", 10}, {"updateDeviceId", 11},
      {"tunnelApiIgnorePrivateIp", 12}}},
    {"dembus.Dem2SdpMsg.MsgType", {{"ready", 0}, {"telemetry", 1}, {"serviceEnabled", 2}}},
    {"proto.dem_endpoint_telemetry.DemTunnelState",
     {{"DEM_TUNNEL_STATE_UNKNOWN", 0}, {"DEM_TUNNEL_STATE_CONNECTED", 1},
      {"DEM_TUNNEL_STATE_DISCONNECTED", 2}, {"DEM_TUNNEL_STATE_IN_OFFICE", 3},
      {"DEM_TUNNEL_STATE_DISCONNECTED_NO_SDP_USERS", 4},
      {"DEM_TUNNEL_STATE_CONNECTED_WEB_ONLY", 5}}},
    {"proto.dem_endpoint_telemetry.DemTelemetryTrigger",
     {{"DEM_TELEMETRY_TRIGGER_EVENT", 1}, {"DEM_TELEMETRY_TRIGGER_PERIODIC", 2}}},
    {"proto.dem_endpoint_telemetry.DemEventType",
     {{"DEM_EVENT_TYPE_SDP_UPDATE", 1}, {"DEM_EVENT_TYPE_REPORT", 2},
      {"DEM_EVENT_TYPE_REPORT_TRACEROUTE", 3}, {"DEM_EVENT_TYPE_DEM_CONFIG", 4},
      {"DEM_EVENT_TYPE_SPM_CONFIG", 5}}},
    {"proto.dem_endpoint_telemetry.DemEventResult",
     {{"DEM_EVENT_RESULT_SUCCESS", 1}, {"DEM_EVENT_RESULT_FAILURE", 2}}},
    {"proto.dem_endpoint_telemetry.DemFailureReason",
     {{"DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED", 1}, {"DEM_FAILURE_REASON_PUBLIC_IP", 2},
      {"DEM_FAILURE_REASON_REDIRECT", 3}, {"DEM_FAILURE_REASON_UNEXPECTED_HTTP_STATUS", 4},
      {"DEM_FAILURE_REASON_REDIRECT_NO_LOCATION", 5},
      {"DEM_FAILURE_REASON_CONFIG_FETCH_FAILED", 6},
      {"DEM_FAILURE_REASON_CONFIG_PARSE_FAILED", 7}, {"DEM_FAILURE_REASON_EMPTY_REPORT", 8},
      {"DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET", 9}, {"DEM_FAILURE_REASON_USER_ID_NOT_SET", 10},
      {"DEM_FAILURE_REASON_HTTP_STATUS_BELOW_200", 11},
      {"DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX", 12},
      {"DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX", 13},
      {"DEM_FAILURE_REASON_NO_HTTP_RESPONSE", 14}}},
    {"proto.dataflow.measures.MetricSource", {{"CLIENT", 0}, {"EDGELET", 1}}},
    {"proto.dataflow.NetworkConnectionType",
     {{"CONNECTION_TYPE_UNKNOWN", 0}, {"CONNECTION_TYPE_WIFI", 1},
      {"CONNECTION_TYPE_ETHERNET", 2}, {"CONNECTION_TYPE_CELLULAR", 3}}},
    {"proto.dataflow.NetworkConnectionSecurity",
     {{"CONNECTION_SECURITY_UNKNOWN", 0}, {"CONNECTION_SECURITY_OWE_TRANSITION", 3},
      {"CONNECTION_SECURITY_WPA2_PERSONAL", 12}, {"CONNECTION_SECURITY_WPA3_ENTERPRISE_192_BIT", 18},
      {"CONNECTION_SECURITY_WIRED_802_1X", 19},
      {"CONNECTION_SECURITY_UNSPECIFIED_ENTERPRISE", 21}}},
    {"proto.dataflow.WifiFrequencyBand",
     {{"FREQ_BAND_2_4_GHZ", 1}, {"FREQ_BAND_5_GHZ", 2}, {"FREQ_BAND_6_GHZ", 3}}},
    {"proto.dataflow.WifiChannelWidth",
     {{"WIFI_CHANNEL_WIDTH_UNKNOWN", 0}, {"WIFI_CHANNEL_WIDTH_20", 4}, {"WIFI_CHANNEL_WIDTH_40", 5},
      {"WIFI_CHANNEL_WIDTH_80", 6}, {"WIFI_CHANNEL_WIDTH_160", 8}}},
    {"proto.dataflow.WifiPhyMode",
     {{"WIFI_PHY_MODE_UNKNOWN", 0}, {"WIFI_PHY_MODE_802_11A", 1}, {"WIFI_PHY_MODE_802_11B", 2},
      {"WIFI_PHY_MODE_802_11G", 3}, {"WIFI_PHY_MODE_802_11N", 4}, {"WIFI_PHY_MODE_802_11AC", 5},
      {"WIFI_PHY_MODE_802_11AX", 8}, {"WIFI_PHY_MODE_802_11BE", 9}}},
    {"proto.dataflow.WifiMetricsUnavailableReason",
     {{"WIFI_METRICS_OS_QUERY_FAILED", 4}, {"WIFI_METRICS_ELEVATED_PRIVILEGES_REQUIRED", 5}}},
  };
  return rows;
}

const DescriptorPool* pool() {
  // Touch one type of every file so that each is registered with the pool.
  static const bool linked = [] {
    (void)proto::UserKey::descriptor();
    (void)proto::dtls_cmd_v2::Command::descriptor();
    (void)proto::client_notifications::ClientNotifications::descriptor();
    (void)proto::client_time::ClientTimeInformation::descriptor();
    (void)proto::dns_relay_telemetry::DnsRelayTelemetry::descriptor();
    (void)proto::dem_endpoint_telemetry::DemEndpointTelemetry::descriptor();
    (void)proto::dataflow::NetworkConnectionType_descriptor();
    (void)proto::dataflow::measures::Measures::descriptor();
    (void)proto::dataflow::measures::producers::ProbeMeasure::descriptor();
    (void)dembus::Sdp2DemMsg::descriptor();
    return true;
  }();
  (void)linked;
  return DescriptorPool::generated_pool();
}

void checkRows(const FieldRow* begin, const FieldRow* end) {
  for (const FieldRow* row = begin; row != end; ++row) {
    SCOPED_TRACE(std::string(row->message) + "." + row->field);
    const auto* message = pool()->FindMessageTypeByName(row->message);
    ASSERT_NE(message, nullptr) << "no message " << row->message;
    const FieldDescriptor* field = message->FindFieldByName(row->field);
    ASSERT_NE(field, nullptr) << "no field " << row->field;
    EXPECT_EQ(field->number(), row->number);
    switch (row->label) {
      case kOptional: EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL); break;
      case kRequired: EXPECT_EQ(field->label(), FieldDescriptor::LABEL_REQUIRED); break;
      case kRepeated: EXPECT_EQ(field->label(), FieldDescriptor::LABEL_REPEATED); break;
      case kAny: break;
    }
  }
}

TEST(ProtoDescriptors, TunnelCommandTablesMatchFieldByField) {
  checkRows(std::begin(kCommandTables), std::end(kCommandTables));
}

TEST(ProtoDescriptors, ListedFieldsKeepTheirNumbers) {
  checkRows(std::begin(kListedFields), std::end(kListedFields));
}

TEST(ProtoDescriptors, EnumerationValuesKeepTheirNumbers) {
  for (const EnumRow& row : enumRows()) {
    SCOPED_TRACE(row.enumeration);
    const EnumDescriptor* enumeration = pool()->FindEnumTypeByName(row.enumeration);
    ASSERT_NE(enumeration, nullptr) << "no enumeration " << row.enumeration;
    for (const auto& [name, number] : row.values) {
      const auto* value = enumeration->FindValueByName(name);
      ASSERT_NE(value, nullptr) << "no value " << name;
      EXPECT_EQ(value->number(), number) << name;
    }
  }
}

TEST(ProtoDescriptors, FilesHaveTheirPackageAndSyntax) {
  struct Row {
    const char* file;
    const char* package;
    FileDescriptor::Syntax syntax;
  };
  const Row rows[] = {
      {"proto.proto", "proto", FileDescriptor::SYNTAX_PROTO2},
      {"dtls_cmd_v2.proto", "proto.dtls_cmd_v2", FileDescriptor::SYNTAX_PROTO2},
      {"client_notifications.proto", "proto.client_notifications", FileDescriptor::SYNTAX_PROTO2},
      {"client_time.proto", "proto.client_time", FileDescriptor::SYNTAX_PROTO3},
      {"dns_relay_telemetry.proto", "proto.dns_relay_telemetry", FileDescriptor::SYNTAX_PROTO2},
      {"dem_endpoint_telemetry.proto", "proto.dem_endpoint_telemetry",
       FileDescriptor::SYNTAX_PROTO2},
      {"dataflow.proto", "proto.dataflow", FileDescriptor::SYNTAX_PROTO2},
      {"measures.proto", "proto.dataflow.measures", FileDescriptor::SYNTAX_PROTO2},
      {"producers.proto", "proto.dataflow.measures.producers", FileDescriptor::SYNTAX_PROTO2},
      {"dembus.proto", "dembus", FileDescriptor::SYNTAX_PROTO3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const FileDescriptor* file = pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), row.package);
    EXPECT_EQ(file->syntax(), row.syntax);
  }
}

TEST(ProtoDescriptors, FieldTypesThatTheWireDependsOn) {
  struct Row {
    const char* message;
    const char* field;
    FieldDescriptor::Type type;
    const char* typeName;  // enum or message type, else nullptr
  };
  const Row rows[] = {
      {"proto.dtls_cmd_v2.Command", "command_id", FieldDescriptor::TYPE_ENUM,
       "proto.dtls_cmd_v2.Command.Id"},
      {"proto.dtls_cmd_v2.Command", "command_type", FieldDescriptor::TYPE_ENUM,
       "proto.dtls_cmd_v2.Command.Type"},
      {"proto.dtls_cmd_v2.Command", "correlation_id", FieldDescriptor::TYPE_FIXED32, nullptr},
      {"proto.dtls_cmd_v2.Command", "command_payload", FieldDescriptor::TYPE_BYTES, nullptr},
      {"proto.dtls_cmd_v2.PmtudTestReq", "mtu", FieldDescriptor::TYPE_FIXED32, nullptr},
      {"proto.dtls_cmd_v2.PmtudTestResp", "mtu", FieldDescriptor::TYPE_FIXED32, nullptr},
      {"proto.dtls_cmd_v2.ReconnectReq", "reason", FieldDescriptor::TYPE_ENUM, "proto.conn_reason"},
      {"proto.dtls_cmd_v2.RegisterReq", "platfrom", FieldDescriptor::TYPE_ENUM,
       "proto.dtls_cmd_v2.edgelet_platform"},
      {"proto.dtls_cmd_v2.RegisterReq", "outlet_id", FieldDescriptor::TYPE_ENUM,
       "proto.outlet_entry_id"},
      {"proto.dtls_cmd_v2.RegisterVpnClientReq", "device_category", FieldDescriptor::TYPE_ENUM,
       "proto.device_category"},
      {"proto.dtls_cmd_v2.RegisterVpnClientReq", "connectivity_type", FieldDescriptor::TYPE_ENUM,
       "proto.client_conn_type"},
      {"proto.dtls_cmd_v2.RegisterVpnClientReq", "os_type", FieldDescriptor::TYPE_ENUM,
       "proto.ClientOsType"},
      {"proto.dtls_cmd_v2.RegisterVpnClientReq", "client_release_group",
       FieldDescriptor::TYPE_ENUM, "proto.client_release_group"},
      {"proto.dtls_cmd_v2.RegisterVpnClientResp", "result", FieldDescriptor::TYPE_ENUM,
       "proto.dtls_cmd_v2.vpn_user_reg_result"},
      {"proto.dtls_cmd_v2.RegisterVpnClientResp", "worker_id", FieldDescriptor::TYPE_INT32,
       nullptr},
      {"proto.dtls_cmd_v2.RegisterVpnClientResp", "zavod_time_epoch_msec",
       FieldDescriptor::TYPE_INT64, nullptr},
      {"proto.dtls_cmd_v2.DevicePostureProduct", "type", FieldDescriptor::TYPE_ENUM,
       "proto.device_posture_product_type"},
      {"proto.dtls_cmd_v2.DevicePostureProduct", "attributes", FieldDescriptor::TYPE_UINT32,
       nullptr},
      {"proto.dtls_cmd_v2.DisconnectReq", "time_to_expire_sec", FieldDescriptor::TYPE_INT64,
       nullptr},
      {"proto.dtls_cmd_v2.DisconnectReq", "sdp_host_confidence_level",
       FieldDescriptor::TYPE_ENUM, "proto.ConfidenceLevel"},
      {"proto.dtls_cmd_v2.DisconnectReq", "sdp_host_access_level_for_high_confidence",
       FieldDescriptor::TYPE_ENUM, "proto.AccessLevel"},
      {"proto.dtls_cmd_v2.AlwaysOnBypassRequest", "bypass_method", FieldDescriptor::TYPE_ENUM,
       "proto.AlwaysOnBypassMethod"},
      {"proto.dtls_cmd_v2.DetectedNetworksReport", "detectedNetworkIds",
       FieldDescriptor::TYPE_UINT64, nullptr},
      {"proto.device_password_status", "configuration", FieldDescriptor::TYPE_ENUM,
       "proto.device_password_configuration"},
      {"proto.client_notifications.device_statistics", "password_status",
       FieldDescriptor::TYPE_MESSAGE, "proto.device_password_status"},
      {"proto.client_notifications.ClientErrors", "zavod_errors", FieldDescriptor::TYPE_ENUM,
       "proto.dtls_cmd_v2.vpn_user_reg_result"},
      {"proto.client_notifications.ClientEventExtraData", "client_time_info",
       FieldDescriptor::TYPE_MESSAGE, "proto.client_time.ClientTimeInformation"},
      {"proto.client_notifications.ClientEventExtraData", "dns_relay_telemetry",
       FieldDescriptor::TYPE_MESSAGE, "proto.dns_relay_telemetry.DnsRelayTelemetry"},
      {"proto.client_notifications.ClientEventExtraData", "dem_endpoint_telemetry",
       FieldDescriptor::TYPE_MESSAGE, "proto.dem_endpoint_telemetry.DemEndpointTelemetry"},
      {"proto.tunnel_last_mile_info", "device_connection_origin", FieldDescriptor::TYPE_ENUM,
       "proto.DeviceConnectionOrigin"},
      {"proto.wan_monitor_stats", "spm_transport_type", FieldDescriptor::TYPE_ENUM,
       "proto.spm_transport_type"},
      {"dembus.Dem2SdpMsg", "dem_endpoint_telemetry", FieldDescriptor::TYPE_MESSAGE,
       "proto.dem_endpoint_telemetry.DemEndpointTelemetry"},
      {"dembus.Sdp2DemMsg", "tunnel_api_ignore_private_ip", FieldDescriptor::TYPE_MESSAGE,
       "dembus.tunnelApiIgnorePrivateIp"},
      {"proto.dataflow.measures.Measures", "traceroute", FieldDescriptor::TYPE_MESSAGE,
       "proto.dataflow.measures.producers.TracerouteMeasure"},
      {"proto.dataflow.measures.NetworkAdapterMetrics", "ip_address",
       FieldDescriptor::TYPE_FIXED32, nullptr},
      {"proto.dataflow.measures.DemHardwareMetricsReport", "device_connection_origin",
       FieldDescriptor::TYPE_ENUM, "proto.DeviceConnectionOrigin"},
      {"proto.dataflow.measures.producers.TracerouteMeasure.Hop", "ip",
       FieldDescriptor::TYPE_FIXED32, nullptr},
      {"proto.dataflow.measures.producers.TracerouteMeasure", "monitor_type",
       FieldDescriptor::TYPE_ENUM, "proto.spm_monitor_type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const auto* message = pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type(), row.type);
    if (row.typeName != nullptr) {
      const std::string actual = field->enum_type() != nullptr ? field->enum_type()->full_name()
                                                               : field->message_type()->full_name();
      EXPECT_EQ(actual, row.typeName);
    }
  }
}

TEST(ProtoDescriptors, OneofsAndProto3Presence) {
  struct Row {
    const char* message;
    const char* oneof;
    std::vector<const char*> members;
  };
  const Row rows[] = {
      {"dembus.Sdp2DemMsg",
       "body",
       {"dem_init", "sdp_update", "spm_enabled", "hw_enabled", "pop_probe_enabled",
        "init_hw_counters", "no_user_office_mode", "device_id", "tunnel_api_ignore_private_ip"}},
      {"dembus.Dem2SdpMsg", "body", {"svc_enabled", "dem_endpoint_telemetry"}},
      {"proto.dem_endpoint_telemetry.DemEndpointTelemetry", "body", {"event"}},
      {"proto.dataflow.measures.Measures",
       "measure",
       {"oob_ucaas", "traceroute", "risk_score", "device_activities", "probe_measure",
        "ai_security"}},
      {"proto.dataflow.measures.MeasureWrapper", "measure", {"dem_hardware_metrics_report"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto* message = pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    const auto* oneof = message->FindOneofByName(row.oneof);
    ASSERT_NE(oneof, nullptr);
    EXPECT_EQ(oneof->field_count(), static_cast<int>(row.members.size()));
    for (const char* member : row.members) {
      const FieldDescriptor* field = message->FindFieldByName(member);
      ASSERT_NE(field, nullptr) << member;
      EXPECT_EQ(field->containing_oneof(), oneof) << member;
    }
  }

  // proto3 fields marked optional track presence; the others do not.
  const auto* init = dembus::DemInitialization::descriptor();
  EXPECT_FALSE(init->FindFieldByName("device_id")->has_presence());
  EXPECT_FALSE(init->FindFieldByName("log_directory")->has_presence());
  EXPECT_TRUE(init->FindFieldByName("device_name")->has_presence());
  EXPECT_TRUE(init->FindFieldByName("work_folder")->has_presence());
  EXPECT_TRUE(init->FindFieldByName("service_enabled")->has_presence());
  const auto* update = dembus::SdpUpdate::descriptor();
  for (int i = 0; i < update->field_count(); ++i) {
    EXPECT_TRUE(update->field(i)->has_presence()) << update->field(i)->name();
  }
  EXPECT_TRUE(dembus::InitHwCounters::descriptor()->field(0)->has_presence());
  EXPECT_FALSE(dembus::DemSpmEnabled::descriptor()->field(0)->has_presence());
  EXPECT_FALSE(
      proto::client_time::ClientTimeInformation::descriptor()->FindFieldByName("total_duration_ms")
          ->has_presence());
}

TEST(ProtoDescriptors, NestingAndGapsAsTheTablesShowThem) {
  // Command_Id / Command_Type are nested in Command.
  EXPECT_EQ(proto::dtls_cmd_v2::Command_Id_descriptor()->containing_type(),
            proto::dtls_cmd_v2::Command::descriptor());
  EXPECT_EQ(proto::dtls_cmd_v2::Command_Type_descriptor()->containing_type(),
            proto::dtls_cmd_v2::Command::descriptor());
  EXPECT_EQ(proto::dtls_cmd_v2::Command_Id_descriptor()->value_count(), 30);
  // Command uses 1-3 and 10 only; RegisterReq leaves 3 unused.
  const auto* command = proto::dtls_cmd_v2::Command::descriptor();
  EXPECT_EQ(command->field_count(), 4);
  for (int number = 4; number <= 9; ++number) {
    EXPECT_EQ(command->FindFieldByNumber(number), nullptr);
  }
  EXPECT_EQ(proto::dtls_cmd_v2::RegisterReq::descriptor()->FindFieldByNumber(3), nullptr);
  // vpn_user_reg_result has no value 38.
  EXPECT_EQ(proto::dtls_cmd_v2::vpn_user_reg_result_descriptor()->FindValueByNumber(38),
            nullptr);
  EXPECT_EQ(proto::dtls_cmd_v2::vpn_user_reg_result_descriptor()->value_count(), 48);
  // edgelet_platform names every value 0-21 and gives 21 two names.
  const auto* platform = proto::dtls_cmd_v2::edgelet_platform_descriptor();
  EXPECT_EQ(platform->value_count(), 23);
  for (int number = 0; number <= 21; ++number) {
    EXPECT_NE(platform->FindValueByNumber(number), nullptr) << number;
  }
  int named21 = 0;
  for (int i = 0; i < platform->value_count(); ++i) {
    named21 += platform->value(i)->number() == 21 ? 1 : 0;
  }
  EXPECT_EQ(named21, 2);
  // Bits 4, 7 and 31 of the low capability half have no name.
  const auto* low = proto::dtls_cmd_v2::client_capability_flags_descriptor();
  EXPECT_EQ(low->value_count(), 29);
  EXPECT_EQ(low->FindValueByNumber(16), nullptr);
  EXPECT_EQ(low->FindValueByNumber(128), nullptr);
  EXPECT_EQ(proto::dtls_cmd_v2::client_capability_flags_high_descriptor()->value_count(), 31);
  // The message enumerates every connect-time id 0-30.
  EXPECT_EQ(proto::client_time::ConnectTimeIds_descriptor()->value_count(), 31);
}

}  // namespace
