// Office-information document -> tunnelless_config_t. The value rules are
// permissive (booleans as text, numbers as text); each kind of value has one
// reader below, and every text is length-checked before it is copied into a
// fixed-size field.
#include "office/tunnelless_config.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavolib/formation.h"
#include "base/rt.hpp"
#include "zavolib/zavo_errors.h"
#include "base/zavo_json.hpp"
#include "zavolib/zavo_log.h"

using nlohmann::json;

namespace zavo::zavolib {

namespace {

const char* tf(bool v) { return v ? "true" : "false"; }

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// JSON boolean, or "true"/"True"/"1" and "false"/"False"/"0".
std::optional<bool> readBool(const json* v, bool acceptNumber01 = false) {
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "true" || s == "True" || s == "1") return true;
    if (s == "false" || s == "False" || s == "0") return false;
    return std::nullopt;
  }
  if (acceptNumber01 && v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (n == 0 || n == 1) return n == 1;
  }
  return std::nullopt;
}

// Dotted IPv4 text, or a JSON number stored into the field as it is.
std::optional<uint32_t> readIpv4(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    in_addr a{};
    if (inet_pton(AF_INET, v->get_ref<const std::string&>().c_str(), &a) == 1) return a.s_addr;
    return std::nullopt;
  }
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return static_cast<uint32_t>(v->get<int64_t>());
  return std::nullopt;
}

// Leading decimal digits of a text as an unsigned number; none, or a value
// beyond 64 bits, is unusable.
std::optional<uint64_t> leadingUnsigned(const std::string& s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// Unsigned integer, non-negative signed integer, or leading digits of a text.
std::optional<uint64_t> readAccount(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  if (v->is_string()) return leadingUnsigned(v->get_ref<const std::string&>());
  return std::nullopt;
}

// JSON integer, or a text read as a signed decimal number (leading part).
std::optional<int64_t> readInteger(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Copies a text into a fixed field of `cap` bytes; true when it was cut.
bool copyText(char* dst, size_t cap, const std::string& src) {
  const size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n < src.size();
}

struct Parser {
  TunnellessParseState& st;
  tunnelless_config_t& cfg;
  const json& doc;
  bool missing = false;

  // Logs the standard line for a key that is absent or unusable.
  void miss(const char* key, int level = 4) {
    ZLOGF(tnlss, level, "parseConfiguration", "cannot get '%s' property from configuration.", key);
    missing = true;
  }

  void invokeEdgelet(bool internal) {
    if (*st.lastIsInternal == internal) return;
    *st.lastIsInternal = internal;
    if (st.onEdgeletChanged) st.onEdgeletChanged(internal);
  }

  void parseRegional() {
    auto& r = cfg.regional_config;
    std::memset(&r, 0, sizeof r);
    const json* sec = member(doc, "regional_config");
    if (sec == nullptr) {
      ZLOG(tnlss, 1, "Missing regional configuration section");
      return;
    }
    if (!sec->is_object()) {
      ZLOG(tnlss, 3, "\"regional_config\" section is not an Object");
      return;
    }
    ZLOG(tnlss, 1, "Found regional_config configuration section");
    struct {
      const char* key;
      char* field;
    } urls[] = {{"client_upgrade_service_url", r.multi_region_client_upgrade_url},
                {"client_telemetry_service_url", r.multi_region_client_telemetry_url},
                {"client_logs_upload_service_url", r.multi_region_client_logs_upload_url},
                {"client_feedback_service_url", r.multi_region_client_feedback_upload_url}};
    for (auto& u : urls) {
      const json* v = member(*sec, u.key);
      if (v == nullptr || !v->is_string()) {
        ZLOG(tnlss, 1, "Not found \"%s\" regional config, using default value: %s", u.key, u.field);
        continue;
      }
      if (copyText(u.field, TUNNELLESS_REGIONAL_URL_SIZE, v->get_ref<const std::string&>()))
        ZLOG(tnlss, 3, "\"%s\" regional config URL is too long and has been truncated to: %s", u.key, u.field);
    }
  }

  void parseGprops() {
    auto& g = cfg.gprops;
    g = tunnellessGpropsSectionMissing();
    const json* sec = member(doc, "account_configuration");
    if (sec == nullptr) {
      ZLOG(tnlss, 1, "Missing account configuration GPs section");
      return;
    }
    if (!sec->is_object()) {
      ZLOG(tnlss, 3, "\"account_configuration\" section is not an Object");
      return;
    }
    ZLOG(tnlss, 1, "Found account configuration GPs section");
    struct {
      const char* key;
      bool* field;
      bool def;
    } bools[] = {{"vpn_client_ua_prt_hybrid_enabled", &g.enable_ua_prt_for_hybrid, true},
                 {"vpn_client_office_mode_notification_enabled", &g.office_mode_notification_enabled, false},
                 {"vpn_client_posture_spawn_process", &g.posture_spawn_process, false}};
    for (auto& b : bools) {
      if (auto v = readBool(member(*sec, b.key), true)) {
        *b.field = *v;
        ZLOG(tnlss, 2, "Found \"%s\" GP: %s", b.key, tf(*v));
      } else {
        *b.field = b.def;
        ZLOG(tnlss, 1, "Not found \"%s\" GP, using default value: %s", b.key, tf(b.def));
      }
    }

    const char* rtpKey = "vpn_client_device_posture_anti_malware_rtp_policy";
    g.dev_posture_anti_malware_rtp_policy = DEV_POSTURE_RTP_POLICY_1;
    const uint32_t rtp = json_get_uint32_field_optional(*sec, rtpKey, DEV_POSTURE_RTP_POLICY_1);
    if (rtp == DEV_POSTURE_RTP_POLICY_1 || rtp == DEV_POSTURE_RTP_POLICY_2) {
      ZLOG(tnlss, rtp != g.dev_posture_anti_malware_rtp_policy ? 2 : 1, "Found \"%s\" GP: %d", rtpKey,
           static_cast<int>(rtp));
      g.dev_posture_anti_malware_rtp_policy = rtp;
    } else if (rtp >= 3) {
      ZLOG(tnlss, 3, "Found \"%s\" GP with undefined value: %u, using default value", rtpKey, rtp);
    } else {
      ZLOG(tnlss, 1, "Not found \"%s\" GP, using legacy value", rtpKey);
    }

    g.dp_max_wait_on_running_collection_sec =
        json_get_uint32_field_optional(*sec, "vpn_client_dp_max_wait_on_running_collection_sec", 0);

    g.tunnelless_posture_login_delay_sec = TUNNELLESS_LOGIN_DELAY_NOT_SET;
    if (auto d = readAccount(member(*sec, "vpn_client_tunnelless_posture_login_delay_sec"));
        d && *d < 4294967296ull) {
      g.tunnelless_posture_login_delay_sec = static_cast<uint32_t>(*d);
    }

    const char* evKey = "collect_event_logs";
    if (auto v = readBool(member(*sec, evKey), true)) {
      g.enable_collect_event_log = *v;
      ZLOG(tnlss, 1, "Found \"%s\" Config: %s", evKey, tf(*v));
    } else {
      g.enable_collect_event_log = true;
      ZLOG(tnlss, 0, "Not found \"%s\" config, using default value: %s", evKey, tf(true));
    }
  }

  void parseVdi() {
    tunnelless_split_tunnel_config_t& sp = *st.split;
    zavo_free_subnet_array(sp.excluded_ranges, sp.excluded_ranges_count);
    sp.excluded_ranges = nullptr;
    sp.excluded_ranges_count = 0;

    const json* sec = member(doc, "vdi_split_conf");
    if (sec == nullptr) {
      ZLOG(tnlss, 1, "Missing vdi split tunnel configuration section");
      return;
    }
    if (!sec->is_object()) {
      ZLOG(tnlss, 3, "\"vdi_split_conf\" section is not an Object");
      return;
    }
    ZLOG(tnlss, 1, "Found vdi split tunnel configuration section");
    const json* hosts = member(*sec, "host_conf");
    if (hosts == nullptr) {
      ZLOG(tnlss, 1, "No host_conf configuration section");
      return;
    }
    if (!hosts->is_array()) {
      ZLOG(tnlss, 1, "host_conf is not an array");
      return;
    }
    if (hosts->empty()) {
      ZLOG(tnlss, 1, "Array of host_conf is empty");
      return;
    }
    std::vector<const std::string*> texts;
    for (const json& h : *hosts) {
      const json* ranges = h.is_object() ? member(h, "excluded_ranges") : nullptr;
      if (ranges == nullptr) {
        ZLOG(tnlss, 1, "No excluded_ranges configuration section");
        continue;
      }
      if (!ranges->is_array()) {
        ZLOG(tnlss, 1, "excluded_ranges is not an array");
        continue;
      }
      if (ranges->empty()) {
        ZLOG(tnlss, 1, "Array of excluded_ranges is empty");
        continue;
      }
      for (const json& r : *ranges) {
        if (!r.is_string()) {
          ZLOG(tnlss, 1, "excluded_ranges subnet is missing or not a string");
          continue;
        }
        texts.push_back(&r.get_ref<const std::string&>());
      }
    }
    if (texts.size() > TUNNELLESS_MAX_EXCLUDED_RANGES) {
      ZLOG(tnlss, 3, "subnet array is too large (%zu), using only %d elements", texts.size(),
           TUNNELLESS_MAX_EXCLUDED_RANGES);
      texts.resize(TUNNELLESS_MAX_EXCLUDED_RANGES);
    }
    if (texts.empty()) return;

    auto* arr = static_cast<zavo_subnet_entry*>(std::calloc(texts.size(), sizeof(zavo_subnet_entry)));
    if (arr == nullptr) {
      ZLOG(tnlss, 4, "memory allocation error");
      return;
    }
    int32_t count = 0;
    for (const std::string* t : texts) {
      const auto sn = zavo::rt::parseSubnet(*t);
      if (!sn) {
        ZLOG(tnlss, 3, "ignoring bad subnet entry '%s'", t->c_str());
        continue;
      }
      if (sn->prefix == 0) {
        ZLOG(tnlss, 3, "ignoring subnet entry with invalid prefix '%s'", t->c_str());
        continue;
      }
      char addr[INET_ADDRSTRLEN] = {0}, mask[INET_ADDRSTRLEN] = {0};
      const uint32_t m = zavo::rt::prefixToMask(sn->prefix);
      inet_ntop(AF_INET, &sn->address, addr, sizeof addr);
      inet_ntop(AF_INET, &m, mask, sizeof mask);
      zavo_subnet_entry& e = arr[count];
      e.ip.str = strdup(addr);
      e.mask.str = strdup(mask);
      if (e.ip.str == nullptr || e.mask.str == nullptr) {
        ZLOG(tnlss, 4, "memory allocation error");
        zavo_free_subnet_array(arr, count + 1);
        return;
      }
      e.ip.num = sn->address;
      e.mask.num = m;
      e.prefix_len = static_cast<int32_t>(sn->prefix);
      ZLOG(tnlss, 1, "Found excluded range: %s / %d", addr, sn->prefix);
      ++count;
    }
    sp.excluded_ranges = arr;
    sp.excluded_ranges_count = count;
  }

  int parseNotInternal() {
    invokeEdgelet(false);
    if (auto v = readBool(member(doc, "show_self_service_portal"))) {
      cfg.show_self_service_portal = *v;
    } else {
      ZLOG(tnlss, 4, "cannot get 'show_self_service_portal' name property from configuration.");
      cfg.show_self_service_portal = false;
      missing = true;
    }
    cfg.account_id = 0;
    cfg.account_name[0] = '\0';
    cfg.enable_ua = false;
    cfg.is_vpn = false;
    cfg.upgrade_mode = 0;
    cfg.enable_dp = false;
    cfg.enable_cert = false;
    cfg.dp_collect_period = 600;
    cfg.device_posture_cache_enabled = false;
    cfg.enable_tunnelless_office_mode = false;
    cfg.global_disable_office_mode = false;
    cfg.gprops = tunnellessGpropsSectionMissing();
    std::memset(&cfg.regional_config, 0, sizeof cfg.regional_config);
    return 0;
  }

  int parseInternal() {
    invokeEdgelet(true);
    auto isVpn = readBool(member(doc, "is_vpn"));
    if (!isVpn) {
      miss("is_vpn");
      return ERR_INTERNAL;
    }
    cfg.is_vpn = *isVpn;
    auto ua = readBool(member(doc, "enable_ua_agent"));
    if (!ua) {
      miss("enable_ua_agent");
      return ERR_INTERNAL;
    }
    cfg.enable_ua = *ua;
    if (auto ip = readIpv4(member(doc, "gw_ip")))
      cfg.gw_ip = *ip;
    else
      miss("gw_ip");
    if (auto ip = readIpv4(member(doc, "gw_alt_ip")))
      cfg.gw_alt_ip = *ip;
    else
      ZLOG(tnlss, 1, "cannot get 'gw_alt_ip' property from configuration.");
    auto acc = readAccount(member(doc, "acc"));
    if (!acc) {
      miss("acc");
      return ERR_INTERNAL;
    }
    cfg.account_id = *acc;
    const json* name = member(doc, "account_name");
    if (name == nullptr || !name->is_string()) {
      miss("account name");
      return ERR_INTERNAL;
    }
    copyText(cfg.account_name, sizeof cfg.account_name, name->get_ref<const std::string&>());

    const int64_t mode = readInteger(member(doc, "vpn_upgrade_mode")).value_or(0);
    cfg.upgrade_mode = (mode >= 0 && mode <= 2) ? static_cast<uint32_t>(mode) : 0;

    if (auto v = readBool(member(doc, "enable_tunnelless_office_mode"))) {
      cfg.enable_tunnelless_office_mode = *v;
    } else {
      cfg.enable_tunnelless_office_mode = false;
      miss("enable_tunnelless_office_mode");
    }
    cfg.global_disable_office_mode = !readBool(member(doc, "enable_office_mode")).value_or(true);
    if (auto v = readBool(member(doc, "enable_device_posture_check"))) {
      cfg.enable_dp = *v;
    } else {
      cfg.enable_dp = false;
      miss("enable_device_posture_check");
    }
    if (auto v = readBool(member(doc, "enable_certificate_check"))) {
      cfg.enable_cert = *v;
    } else {
      cfg.enable_cert = cfg.enable_dp;
      miss("enable_certificate_check");
    }
    // A negative period would wrap to an endless one: it counts as unusable.
    if (auto p = readInteger(member(doc, "device_posture_collect_period")); p && *p >= 0) {
      cfg.dp_collect_period = static_cast<uint64_t>(*p);
    } else {
      cfg.dp_collect_period = 600;
      miss("device_posture_collect_period");
    }
    if (auto v = readBool(member(doc, "device_posture_cache_enabled"))) {
      cfg.device_posture_cache_enabled = *v;
    } else {
      cfg.device_posture_cache_enabled = false;
      miss("device_posture_cache_enabled", 2);
    }

    bool rejected = false;
    if (auto v = readBool(member(doc, "valid_report_ids"))) {
      cfg.valid_report_ids = *v;
    } else {
      cfg.valid_report_ids = true;
      miss("valid_report_ids");
    }
    if (!cfg.valid_report_ids && !cfg.is_vpn) {
      ZLOG(tnlss, 3, "Received 'valid_report_ids=false'");
      rejected = true;
      *st.wokeFromSleep = false;
    } else {
      const bool woke = *st.wokeFromSleep;
      *st.wokeFromSleep = false;
      if (woke) {
        ZLOG(tnlss, 2, "Machine awakened from sleep");
        rejected = true;
      }
    }
    if (rejected && st.onRejectedReportIds) st.onRejectedReportIds();

    const json* pg = member(doc, "pop_group");
    if (pg != nullptr && pg->is_string()) {
      cfg.pop_group = formation_get_formation_by_formation_str_prod(pg->get_ref<const std::string&>().c_str());
    } else {
      miss("pop_group");
      cfg.pop_group = FORMATION_UNKNOWN;
    }
    cfg.show_self_service_portal = false;

    parseRegional();
    parseGprops();
    if (st.parseVdiSplitConfig && st.split != nullptr) parseVdi();
    return 0;
  }
};

}  // namespace

tunnelless_config_account_gprops_t tunnellessGpropsSectionMissing() {
  tunnelless_config_account_gprops_t g{};
  g.enable_ua_prt_for_hybrid = true;
  g.office_mode_notification_enabled = false;
  g.dev_posture_anti_malware_rtp_policy = 0;
  g.posture_spawn_process = false;
  g.enable_collect_event_log = false;
  g.dp_max_wait_on_running_collection_sec = 0;
  g.tunnelless_posture_login_delay_sec = TUNNELLESS_LOGIN_DELAY_NOT_SET;
  return g;
}

void tunnellessConfigDefaults(tunnelless_config_t& cfg) {
  std::memset(&cfg, 0, sizeof cfg);
  cfg.dp_collect_period = 600;
  cfg.valid_report_ids = true;
  cfg.pop_group = FORMATION_UNKNOWN;
  cfg.gprops = tunnellessGpropsSectionMissing();
}

int parseTunnellessConfiguration(std::string_view body, TunnellessParseState& st) {
  if (st.config == nullptr || st.lastIsInternal == nullptr || st.wokeFromSleep == nullptr) return ERR_INTERNAL;
  const size_t nul = body.find('\0');
  if (nul != std::string_view::npos) body = body.substr(0, nul);

  json doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception& e) {
    ZLOG(tnlss, 4, "Exception parsing JSON: %s", e.what());
    return ERR_INTERNAL;
  }
  tunnelless_config_t& cfg = *st.config;
  Parser p{st, cfg, doc};

  auto internal = readBool(member(doc, "is_internal"));
  if (!internal) {
    ZLOG(tnlss, 4, "cannot get 'is_internal' property from configuration.");
    return ERR_INTERNAL;
  }
  cfg.is_internal = *internal;
  const int rc = *internal ? p.parseInternal() : p.parseNotInternal();
  if (rc != 0) return rc;

  ZLOG(tnlss, 1, "Tunnel-less configuration:");
  ZLOG(tnlss, 1, "- account: %llu", static_cast<unsigned long long>(cfg.account_id));
  ZLOG(tnlss, 1, "- internal: %s", tf(cfg.is_internal));
  ZLOG(tnlss, 1, "- enable ua: %s", tf(cfg.enable_ua));
  ZLOG(tnlss, 1, "- is vpn: %s", tf(cfg.is_vpn));
  ZLOG(tnlss, 1, "- upgrade mode: %d", static_cast<int>(cfg.upgrade_mode));
  ZLOG(tnlss, 1, "- pop group: %s", formation_get_formation_str(cfg.pop_group));
  ZLOG(tnlss, 1, "- enable tunnelless office mode: %s", tf(cfg.enable_tunnelless_office_mode));
  ZLOG(tnlss, 1, "- global disable office mode: %s", tf(cfg.global_disable_office_mode));
  ZLOG(tnlss, 1, "- device posture cache enabled: %s", tf(cfg.device_posture_cache_enabled));
  if (p.missing) {
    const std::string text(body);
    ZLOG(tnlss, 1, "Tunnelless config had missing parameters. Received config: \n%s", text.c_str());
  }
  return 0;
}

}  // namespace zavo::zavolib

