// Network preflight checks, NAT64 discovery and office-mode detection (see
// network_preflight.hpp).
#include "steering/network_preflight.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "steering/captive_portal.hpp"
#include "base/context.hpp"
#include "zavolib/formation.h"
#include "telemetry/legacy_telemetry.h"
#include "zavolib/telemetry_api.h"
#include "telemetry/telemetry_pbs.hpp"
#include "discovery/zavo_ares.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"

namespace {

constexpr const char* kReturnValueNames[] = {
    "NETWORK__RET_VAL__SUCCESS",          "NETWORK__RET_VAL__FAILURE",         "NETWORK__RET_VAL__ERR_UNKNOWN",
    "NETWORK__RET_VAL__USER_INTERRUPTED", "NETWORK__RET_VAL__HAS_CONNECTIVITY", "NETWORK__RET_VAL__NO_CONNECTIVITY",
    "NETWORK__RET_VAL__CAPTIVE_PORTAL",   "NETWORK__RET_VAL__ERR_DNS",         "NETWORK__RET_VAL__ERR_GENERAL",
};

constexpr const char* kNat64Name = "ipv4only.arpa";

}  // namespace

extern "C" {

const char* network_get_return_value_string(int value) {
  const long v = value < 0 ? -static_cast<long>(value) : value;
  if (v >= NETWORK__RET_VAL__COUNT) return "BAD_NETWORK__RET_VAL";
  return kReturnValueNames[v];
}

int network_return_value_to_zavo_error(int value) {
  switch (value) {
    case NETWORK__RET_VAL__SUCCESS:
    case NETWORK__RET_VAL__HAS_CONNECTIVITY: return ERR_OK;
    case NETWORK__RET_VAL__USER_INTERRUPTED: return ERR_USER_INTERRUPTED;
    case NETWORK__RET_VAL__NO_CONNECTIVITY: return ERR_NO_CONNECTIVITY;
    case NETWORK__RET_VAL__CAPTIVE_PORTAL: return ERR_CAPTIVE_PORTAL;
    case NETWORK__RET_VAL__ERR_DNS: return ERR_ADDR_RESOLVE;
    default: return ERR_UNKNOWN;
  }
}

bool network_verify_total_return_value_strings(void) {
  return sizeof(kReturnValueNames) / sizeof(kReturnValueNames[0]) == NETWORK__RET_VAL__COUNT;
}

}  // extern "C"

namespace zavo::zavolib {
namespace {

std::mutex g_report_mu;
PreflightReport g_report;

std::mutex g_seams_mu;
std::unique_ptr<NetworkCheckSeams> g_seams_override;

std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// A fixed-size text of the connect arguments, which may lack its terminator.
std::string boundedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

void defaultTelemetry(int event_type, Proto__ClientNotifications__ClientEventExtraData* extra) {
  if (is_telemetry_mgr_enabled()) {
    telemetry_mgr_on_client_event_with_extra_data(event_type, nullptr, extra, true);
    return;
  }
  // The legacy telemetry takes the record only when it records the event.
  if (telemetry_on_client_event_with_extra_data(event_type, nullptr, extra)) return;
  ZLOG(network, 1, "telemetry is off, preflight report dropped");
  pbs::freeExtraData(&zavo_log_network, extra);
}

void phaseBegin(context* ctx, const char* name) { notify<&callbacks::on_phase_begin>(ctx, ctx->args.user_data, name); }
void phaseEnd(context* ctx) { notify<&callbacks::on_phase_end>(ctx, ctx->args.user_data); }

void officeDumpToLog(const office_info& info) {
  constexpr const char* fn = "office_mode_dump_to_log";
  if (!info.behind_edgelet) {
    ZLOGF(network, 1, fn, "NOT behind edgelet");
    return;
  }
  uint8_t gw[4];
  std::memcpy(gw, &info.gw_ip, 4);
  ZLOGF(network, 2, fn, ">>>>>>>>>> BEHIND EDGELET");
  ZLOGF(network, 2, fn, "Office Mode    : %s", info.in_office_mode ? "YES" : "no");
  ZLOGF(network, 2, fn, "Account ID     : %u", info.account_id);
  ZLOGF(network, 1, fn, "Gateway        : %d.%d.%d.%d", gw[0], gw[1], gw[2], gw[3]);
}

void officeModeCheck(context* ctx, const connect_arg* arg, preflight_tunnel_fields* fields) {
  ZavoContext* z = owner(ctx);
  const std::string destIp = boundedText(arg->dest_ip, sizeof arg->dest_ip);
  if (destIp.size() >= 2 || arg->disable_office_connectivity_detection != 0 ||
      ctx->nat64.state == NAT64_STATE_IPV6_ONLY) {
    std::lock_guard lock(g_report_mu);
    g_report.office_mode_test = TEST_AVOIDED;
    ZLOG(network, 3, "Network office mode detection is disabled, ignoring");
    return;
  }
  ZLOG(network, 2, "test for office mode");
  const uint64_t started = context_time_measure_get_timepoint(ctx);
  const std::string lastFormation = boundedText(arg->last_formation_str, sizeof arg->last_formation_str);
  const uint32_t formation = formation_get_formation_by_address_str_ex(destIp.c_str(), lastFormation.c_str());
  if (z != nullptr) {
    std::lock_guard lock(z->officeMu);
    z->formation = formation;
  }
  fields->formation = formation;

  ConnectionCacheManager* cache = z != nullptr ? z->connectionCache.get() : nullptr;
  const bool cacheOn = cache != nullptr && cache->enabled();
  if (cacheOn) cache->formation = formation;
  office_info office = contextOfficeInfo(ctx);
  const bool clone = arg->tnls_api_clone_detect_private_ip;
  int rc = 0;
  auto detect = [&] { rc = office_mode_detect_and_handle(arg->tnls, arg->account_id, formation, clone, &office); };
  auto store = [&](const std::string& net) {
    cache->data().setOfficeInfo(net, rc == 0 ? std::optional<office_info>(office) : std::nullopt);
  };
  if (cacheOn && !cache->tunnelCreationFailed.load()) {
    const std::string net = cache->network();
    if (cache->data().getBool(net, "maybe_in_office_mode").value_or(false)) {
      ZLOG(network, 2, "Cache data is available, office info validation is required - run office mode test.");
      detect();
      store(net);
    } else if (const std::optional<office_info> cached = cache->data().getOfficeInfo(net); !cached) {
      ZLOG(network, 2, "No data available in cache - run office mode test.");
      detect();
      store(net);
    } else if (cached->in_office_mode) {
      ZLOG(network, 2, "Cache data is available - in office network, run office test to validate cached data.");
      detect();
      store(net);
    } else {
      ZLOG(network, 2, "Cache data is available - not in office network.");
      office = *cached;
      cache->usedCacheForConnection = true;
    }
  } else {
    ZLOG(network, 2, "Don't use cached data - run office mode test.");
    detect();
    if (cacheOn) store(cache->network());
  }
  if (rc != 0) {
    fields->office_mode_detect_failure = true;
    office = office_info{};
    ZLOG(network, 4, "Failed detecting if in office, assuming not in office (%d). Don't save data to cache", rc);
  }
  setContextOfficeInfo(ctx, office);
  context_time_measure_add_timepoint_duration_to_now(ctx, 7, started);  // CONNECT_TIME_ID_OFFICE_MODE_DETECT
  fields->in_office_mode = office.in_office_mode;
  fields->api_ip_private = office.api_ip_private;
  fields->tunnelless_office_mode_enabled = office.tunnelless_office_mode_enabled;
  if (office.behind_edgelet) {
    ctx->disable_tcp_connection = 1;
    std::lock_guard lock(g_report_mu);
    g_report.office_mode_test = TEST_SUCCESS;
    g_report.edgelet_account_id = office.account_id;
    g_report.in_office_mode = office.in_office_mode;
  }
}

}  // namespace

// ------------------------------------------------------------------ seams

NetworkCheckSeams defaultNetworkCheckSeams() {
  NetworkCheckSeams s;
  s.tnls = TunnellessApi{tunnelless_create,
                         tunnelless_clone,
                         tunnelless_add_ref,
                         tunnelless_release,
                         tunnelless_set_detect_private_ip,
                         tunnelless_set_office_detect_mode,
                         tunnelless_fetch_configuration,
                         tunnelless_get_configuration,
                         tunnelless_set_configuration};
  s.sleep = [](context* ctx, uint32_t seconds) { return zavo_sleep(ctx, seconds); };
  s.telemetry = defaultTelemetry;
  return s;
}

const NetworkCheckSeams& networkCheckSeams() {
  static const NetworkCheckSeams defaults = defaultNetworkCheckSeams();
  std::lock_guard lock(g_seams_mu);
  return g_seams_override ? *g_seams_override : defaults;
}

ScopedNetworkCheckSeams::ScopedNetworkCheckSeams(NetworkCheckSeams seams) {
  std::lock_guard lock(g_seams_mu);
  g_seams_override = std::make_unique<NetworkCheckSeams>(std::move(seams));
}

ScopedNetworkCheckSeams::~ScopedNetworkCheckSeams() {
  std::lock_guard lock(g_seams_mu);
  g_seams_override.reset();
}

// ----------------------------------------------------------------- report

PreflightReport preflightReport() {
  std::lock_guard lock(g_report_mu);
  return g_report;
}

void preflightReportClear() {
  std::lock_guard lock(g_report_mu);
  g_report = PreflightReport{};
}

void preflightReportSetCaptivePortalTest(PreflightTestResult r) {
  std::lock_guard lock(g_report_mu);
  g_report.captive_portal_test = r;
}

bool network_preflight_checks_send_telemetry() {
  ZLOG(network, 0, "network_preflight_checks_send_telemetry");
  PreflightReport r;
  {
    std::lock_guard lock(g_report_mu);
    r = g_report;
    g_report = PreflightReport{};
  }
  const bool failed = r.captive_portal_test && *r.captive_portal_test == TEST_FAILURE;
  const bool edgelet = r.edgelet_account_id && *r.edgelet_account_id != 0;
  if (!failed && !edgelet) {
    ZLOG(network, 1, "Nothing to report");
    return false;
  }
  auto* extra = static_cast<Proto__ClientNotifications__ClientEventExtraData*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientEventExtraData)));
  auto* rep = static_cast<Proto__ClientNotifications__ClientPreflightChecksReport*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientPreflightChecksReport)));
  if (extra == nullptr || rep == nullptr) {
    ZLOG(network, 4, "malloc failed");
    std::free(extra);
    std::free(rep);
    return false;
  }
  proto__client_notifications__client_event_extra_data__init(extra);
  proto__client_notifications__client_preflight_checks_report__init(rep);
  using Err = Proto__ClientNotifications__ClientPreflightChecksError;
  if (r.captive_portal_test) {
    rep->has_captive_portal_test = true;
    rep->captive_portal_test = static_cast<Err>(*r.captive_portal_test);
  }
  if (r.office_mode_test) {
    rep->has_office_mode_test = true;
    rep->office_mode_test = static_cast<Err>(*r.office_mode_test);
  }
  if (r.edgelet_account_id) {
    rep->has_edgelet_account_id = true;
    rep->edgelet_account_id = *r.edgelet_account_id;
  }
  if (r.in_office_mode) {
    rep->has_in_office_mode = true;
    rep->in_office_mode = *r.in_office_mode;
  }
  extra->preflight_checks_report = rep;
  networkCheckSeams().telemetry(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__PREFLIGHT_CHECKS, extra);
  return true;
}

// ------------------------------------------------------------------ NAT64

int detect_nat64_and_set_prefix(sockaddr_storage* prefix, const char* dns_servers) {
  addrinfo* list = nullptr;
  const int rc = zavo_dns_nat64_query_helper(kNat64Name, dns_servers != nullptr ? dns_servers : "", &list);
  if (rc != 0) {
    ZLOG(nat64detection, rc == ENOEXEC ? 2 : 4, "cannot resolve addr: %s got error: %d (%s)", kNat64Name, rc,
         zavo_get_error_string(rc));
    ZLOG(nat64detection, 1, "Network state is NETWORK_NO_NAT64");
    return NAT64_STATE_NONE;
  }
  bool nat64 = false, ipv4 = false;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    if (ai->ai_addr != nullptr && ai->ai_addrlen <= sizeof ss) std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET6) {
      const std::string text = addrText(ss);
      if (!is_nat64_address_valid(&ss)) {
        ZLOG(nat64detection, 2, "resolve addr: %s:%s received invalid NAT64 address", kNat64Name, text.c_str());
        continue;
      }
      ZLOG(nat64detection, 2, "resolve addr: %s:%s received IPv6 address - NAT64 detected !", kNat64Name, text.c_str());
      sockaddr_storage p{};
      auto* p6 = reinterpret_cast<sockaddr_in6*>(&p);
      p6->sin6_family = AF_INET6;
      std::memcpy(&p6->sin6_addr, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 12);
      if (prefix != nullptr) *prefix = p;
      ZLOG(nat64detection, 2, "set DNS64 prefix: %s", addrText(p).c_str());
      nat64 = true;
    } else if (ai->ai_family == AF_INET) {
      ZLOG(nat64detection, 2, "resolved IPv4 %s:%s", kNat64Name, addrText(ss).c_str());
      ipv4 = true;
    } else {
      ZLOG(nat64detection, 4, "error - resolve addr: %s - unexpected AF %d", kNat64Name, ai->ai_family);
    }
  }
  zavo_dns_query_free(list);
  if (nat64 && ipv4) {
    ZLOG(nat64detection, 1, "Network state is NETWORK_NAT64_DUAL_STACK");
    return NAT64_STATE_DUAL_STACK;
  }
  if (nat64) {
    ZLOG(nat64detection, 1, "Network state is NETWORK_NAT64_IPV6_ONLY");
    return NAT64_STATE_IPV6_ONLY;
  }
  ZLOG(nat64detection, 1, "Network state is NETWORK_NO_NAT64");
  return NAT64_STATE_NONE;
}

int test_and_set_nat64_prefix(nat64_args* n, const char* dns_servers) {
  sockaddr_storage prefix{};
  const int state = detect_nat64_and_set_prefix(&prefix, dns_servers);
  if (n == nullptr) return state;
  n->state = state;
  if (state != NAT64_STATE_NONE) {
    n->prefix = prefix;
    ZLOG(nat64detection, 2, "NAT64 Detected. Prefix is: %s", addrText(prefix).c_str());
  }
  return state;
}

int32_t detect_nat64_state_now(context* ctx) {
  if (ctx == nullptr) return NAT64_STATE_NONE;
  ZavoContext* z = owner(ctx);
  const std::string servers = z != nullptr ? z->settings.text("dns_test_server_ips_mac") : std::string();
  nat64_args n{};
  n.option = ctx->nat64.option;
  return test_and_set_nat64_prefix(&n, servers.c_str());
}

// ----------------------------------------------------------------- office

int get_office_config(tunnelless_collector_instance* collector, bool clone, tunnelless_config_t* config) {
  constexpr const char* fn = "office_mode_get_or_create_collector";
  const TunnellessApi& api = networkCheckSeams().tnls;
  tunnelless_collector_instance* used = nullptr;
  bool cloned = false;
  if (collector != nullptr && clone) {
    tunnelless_collector_instance* c = nullptr;
    if (api.clone(collector, &c) == 0 && c != nullptr) {
      api.set_detect_private_ip(c);
      api.set_office_detect_mode(c);
      used = c;
      cloned = true;
      ZLOGF(network, 1, fn, "Clone provided tunnelless office mode instance and set to detect private IP mode");
    }
  } else if (collector != nullptr) {
    if (api.add_ref(collector) == 0) {
      used = collector;
      ZLOGF(network, 0, fn, "Using provided tunnelless office mode instance, ref-added");
    }
  }
  if (used == nullptr) {
    tunnelless_collector_args_t args{};
    args.use_system_network = true;
    if (api.create(&args, &used) != 0 || used == nullptr) {
      ZLOGF(network, 4, fn, "Failed to create tunnelless collector for Preflight");
      used = nullptr;
    } else {
      api.set_office_detect_mode(used);
    }
  }
  if (used == nullptr || config == nullptr) {
    ZLOG(network, 4, "bad input arguments");
    if (used != nullptr) api.release(used);
    return ERR_INTERNAL;
  }
  int rc = api.fetch(used);
  if (rc != 0) {
    ZLOG(network, 3, "tnls: failed to FETCH configuration (%d)", rc);
  } else if ((rc = api.get(used, config)) != 0) {
    ZLOG(network, 3, "tnls: failed to GET configuration");
  } else if (cloned && config->api_ip_private) {
    // The host's collector learns the private API address the clone found.
    api.set(collector, config);
  }
  api.release(used);
  return rc;
}

void fill_office_info_from_config(uint32_t account_id, uint32_t formation, const tunnelless_config_t& config,
                                  office_info* info) {
  info->behind_edgelet = config.is_internal && !config.is_vpn;
  info->account_id = static_cast<uint32_t>(config.account_id);
  info->gw_ip = config.gw_ip;
  info->gw_alt_ip = config.gw_alt_ip;
  info->api_ip_private = config.api_ip_private;
  info->tunnelless_office_mode_enabled = config.enable_tunnelless_office_mode;
  info->in_office_mode = info->behind_edgelet && (account_id == 0 || account_id == info->account_id) &&
                         formation == config.pop_group && !config.global_disable_office_mode;
  officeDumpToLog(*info);
}

int office_mode_detect_and_handle(tunnelless_collector_instance* collector, uint32_t account_id,
                                  uint32_t formation, bool clone, office_info* info) {
  tunnelless_config_t config{};
  const int rc = get_office_config(collector, clone, &config);
  if (rc != 0) return rc;
  *info = office_info{};
  fill_office_info_from_config(account_id, formation, config, info);
  return 0;
}

office_info contextOfficeInfo(context* ctx) {
  ZavoContext* z = owner(ctx);
  if (z == nullptr) return {};
  std::lock_guard lock(z->officeMu);
  return z->officeInfo;
}

void setContextOfficeInfo(context* ctx, const office_info& info) {
  ZavoContext* z = owner(ctx);
  if (z == nullptr) return;
  std::lock_guard lock(z->officeMu);
  z->officeInfo = info;
}

uint32_t contextFormation(context* ctx) {
  ZavoContext* z = owner(ctx);
  if (z == nullptr) return FORMATION_UNKNOWN;
  std::lock_guard lock(z->officeMu);
  return z->formation;
}

// -------------------------------------------------------------- preflight

int network_preflight_checks(context* ctx, const connect_arg* arg, preflight_tunnel_fields* info) {
  ZLOG(network, 2, "Starting network preflight checks");
  if (ctx == nullptr || arg == nullptr) {
    ZLOG(network, 4, ctx == nullptr ? "network_preflight_checks: context is NULL"
                                    : "network_preflight_checks: connect_arg is NULL");
    return network_return_value_to_zavo_error(NETWORK__RET_VAL__ERR_GENERAL);
  }
  preflight_tunnel_fields scratch;
  preflight_tunnel_fields* fields = info != nullptr ? info : &scratch;
  preflightReportClear();

  ZavoContext* z = owner(ctx);
  const std::string dnsServers = z != nullptr ? z->settings.text("dns_test_server_ips_mac") : std::string();
  const uint64_t started = context_time_measure_get_timepoint(ctx);
  test_and_set_nat64_prefix(&ctx->nat64, dnsServers.c_str());
  context_time_measure_add_timepoint_duration_to_now(ctx, 4, started);  // CONNECT_TIME_ID_NAT64_CHECK

  int result = NETWORK__RET_VAL__SUCCESS;
  if (arg->isCellularNetwork) {
    ZLOG(network, 2, "We are on cellular network, skip captive portal check and office mode check.");
    std::lock_guard lock(g_report_mu);
    g_report.captive_portal_test = TEST_AVOIDED;
    g_report.office_mode_test = TEST_AVOIDED;
  } else {
    bool finished = false;
    if (arg->captive_portal_check_on_failure) {
      ZLOG(network, 1, "Captive portal check is deferred until a tunnel connect failure, skip it in preflight.");
      preflightReportSetCaptivePortalTest(TEST_AVOIDED);
    } else {
      phaseBegin(ctx, "CaptivePortalCheck");
      const int cp = captive_portal_check(ctx, arg->captive_portal_detection != 0, arg->connectivityCheckNeeded);
      phaseEnd(ctx);
      if (cp == NETWORK__RET_VAL__USER_INTERRUPTED) {
        result = cp;
        finished = true;
      } else if (cp == NETWORK__RET_VAL__NO_CONNECTIVITY) {
        if (z == nullptr || z->settings.number("skip_cp_connectivity_error_enable") == 0) {
          result = cp;
          finished = true;
        } else {
          ZLOG(network, 3, "Captive portal check return with no connectivity error, try to connect anyway.");
        }
      }
    }
    if (!finished) {
      phaseBegin(ctx, "OfficeModeCheck");
      fields->office_mode_detect_failure = false;
      officeModeCheck(ctx, arg, fields);
      phaseEnd(ctx);
    }
  }
  network_preflight_checks_send_telemetry();
  ZLOG(network, 2, "Network preflight checks returned %s", network_get_return_value_string(result));
  return network_return_value_to_zavo_error(result);
}

}  // namespace zavo::zavolib
