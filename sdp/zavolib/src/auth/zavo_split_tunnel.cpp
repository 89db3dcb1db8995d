#include "auth/zavo_split_tunnel.hpp"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

bool parseIpv4(const char* text, uint32_t& out_net) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  out_net = a.s_addr;
  return true;
}

char* dupN(const char* s, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

std::string ipv4Text(uint32_t net) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = net;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

int32_t maskPrefixLength(uint32_t mask_net) {
  const uint32_t m = ntohl(mask_net);
  int32_t n = 0;
  while (n < 32 && (m & (0x80000000u >> n)) != 0) ++n;
  return n;
}

split_tunnel_mode_t parseSplitTunnelMode(const cJSON* obj, const char* what) {
  int32_t v = 0;
  if (json_get_int_field(obj, "mode", &v)) {
    if (v < 0 || v > 2) {
      ZLOG(zavoapi, 3, "unrecognized %s.mode value %d, treating as unspecified", what, v);
      return SPLIT_TUNNEL_MODE_UNSPECIFIED;
    }
    return static_cast<split_tunnel_mode_t>(v);
  }
  const char* name = nullptr;
  if (!json_get_str_field(obj, "mode", &name)) return SPLIT_TUNNEL_MODE_UNSPECIFIED;
  static constexpr const char* kNames[] = {"SPLIT_TUNNEL_MODE_UNSPECIFIED", "SPLIT_TUNNEL_MODE_DEFAULT_TO_ZAVO",
                                           "SPLIT_TUNNEL_MODE_DEFAULT_OUT"};
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(name, kNames[i]) == 0) return static_cast<split_tunnel_mode_t>(i);
  ZLOG(zavoapi, 3, "unrecognized %s.mode '%s', treating as unspecified", what, name);
  return SPLIT_TUNNEL_MODE_UNSPECIFIED;
}

void ZavoSplitTunnelConfig::parseSubnetArray(const cJSON* arr, zavo_subnet_entry** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  const int n = json_get_array_size(arr);
  if (n <= 0) return;
  auto* entries = static_cast<zavo_subnet_entry*>(std::calloc(static_cast<size_t>(n), sizeof(zavo_subnet_entry)));
  if (entries == nullptr) {
    ZLOG(zavoapi, 4, "memory allocation error");
    return;
  }
  int32_t kept = 0;
  for (int i = 0; i < n; ++i) {
    const cJSON* e = cJSON_GetArrayItem(arr, i);
    const char* ip = nullptr;
    const char* mask = nullptr;
    if (!cJSON_IsObject(e) || !json_get_str_field(e, "ip", &ip) || !json_get_str_field(e, "mask", &mask)) continue;
    uint32_t ipn = 0;
    uint32_t maskn = 0;
    if (!parseIpv4(ip, ipn)) {
      ZLOG(zavoapi, 3, "ignoring bad IP %s", ip);
      continue;
    }
    if (!parseIpv4(mask, maskn)) {
      ZLOG(zavoapi, 3, "ignoring bad mask %s for IP %s", mask, ip);
      continue;
    }
    zavo_subnet_entry& s = entries[kept];
    s.ip.str = strdup(ip);
    s.mask.str = strdup(mask);
    if (s.ip.str == nullptr || s.mask.str == nullptr) {
      std::free(s.ip.str);
      std::free(s.mask.str);
      s = {};
      ZLOG(zavoapi, 4, "memory allocation error");
      continue;
    }
    s.ip.num = ipn;
    s.mask.num = maskn;
    s.prefix_len = maskPrefixLength(maskn);
    ++kept;
  }
  *out = entries;
  *count = kept;
}

void ZavoSplitTunnelConfig::parseStringArray(const cJSON* obj, const char* name, char*** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  if (!json_is_object(obj)) {
    ZLOG(zavoapi, 3, "missing or invalid json object for %s", name);
    return;
  }
  const cJSON* arr = json_get_array_field(obj, name);
  if (arr == nullptr) {
    ZLOG(zavoapi, 3, "missing or invalid %s array", name);
    return;
  }
  int n = json_get_array_size(arr);
  if (n <= 0) return;
  if (n > kMaxStringArrayItems) {
    ZLOG(zavoapi, 3, "%s array is too large (%d), using only %d elements", name, n, kMaxStringArrayItems);
    n = kMaxStringArrayItems;
  }
  auto** items = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
  if (items == nullptr) {
    ZLOG(zavoapi, 4, "memory allocation error");
    return;
  }
  int32_t kept = 0;
  for (int i = 0; i < n; ++i) {
    const cJSON* e = cJSON_GetArrayItem(arr, i);
    if (!cJSON_IsString(e) || e->valuestring == nullptr || e->valuestring[0] == '\0') {
      ZLOG(zavoapi, 3, "ignoring bad string item in %s", name);
      continue;
    }
    char* copy = strdup(e->valuestring);
    if (copy == nullptr) {
      ZLOG(zavoapi, 4, "memory allocation error");
      continue;
    }
    items[kept++] = copy;
  }
  *out = items;
  *count = kept;
}

void ZavoSplitTunnelConfig::parseDisableVpnRanges(const char* text, zavo_subnet_entry** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  if (text == nullptr) return;
  const std::string_view all(text);
  size_t capacity = 1;
  for (char ch : all)
    if (ch == ';') ++capacity;
  auto* entries = static_cast<zavo_subnet_entry*>(std::calloc(capacity, sizeof(zavo_subnet_entry)));
  if (entries == nullptr) return;
  size_t kept = 0;
  size_t pos = 0;
  while (pos <= all.size() && kept < capacity) {
    const size_t semi = all.find(';', pos);
    const std::string_view piece = all.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    pos = semi == std::string_view::npos ? all.size() + 1 : semi + 1;
    if (piece.empty()) continue;
    zavo_subnet_entry e{};
    const size_t slash = piece.find('/');
    std::string addr;
    std::string maskText;
    int32_t prefix = 0;
    uint32_t maskn = 0;
    if (slash != std::string_view::npos) {
      addr = std::string(piece.substr(0, slash));
      if (addr.size() > 15) continue;
      // Leading digits after "/", none read as 0; more than 32 is refused.
      uint32_t p = 0;
      bool tooBig = false;
      for (size_t i = slash + 1; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        p = p * 10 + static_cast<uint32_t>(piece[i] - '0');
        if (p > 32) {
          tooBig = true;
          break;
        }
      }
      if (tooBig) continue;
      prefix = static_cast<int32_t>(p);
      maskn = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
      maskText = ipv4Text(maskn);
    } else {
      const size_t comma = piece.find(',');
      if (comma == std::string_view::npos) continue;
      addr = std::string(piece.substr(0, comma));
      if (addr.size() > 15) continue;
      maskText = std::string(piece.substr(comma + 1, 15));
      if (!parseIpv4(maskText.c_str(), maskn)) maskn = 0;
      prefix = maskPrefixLength(maskn);
    }
    uint32_t ipn = 0;
    if (!parseIpv4(addr.c_str(), ipn)) ipn = 0;
    e.ip.str = dupN(addr.data(), addr.size());
    e.mask.str = dupN(maskText.data(), maskText.size());
    if (e.ip.str == nullptr || e.mask.str == nullptr) {
      std::free(e.ip.str);
      std::free(e.mask.str);
      continue;
    }
    e.ip.num = ipn;
    e.mask.num = maskn;
    e.prefix_len = prefix;
    entries[kept++] = e;
  }
  *out = entries;
  *count = static_cast<int32_t>(kept);
}

void ZavoSplitTunnelConfig::freeSubnetArray(zavo_subnet_entry* entries, int32_t count) {
  if (entries == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(entries[i].ip.str);
    std::free(entries[i].mask.str);
  }
  std::free(entries);
}

void ZavoSplitTunnelConfig::freeStringArray(char** items, int32_t count) {
  if (items == nullptr) return;
  for (int32_t i = 0; i < count; ++i) std::free(items[i]);
  std::free(items);
}

ZavoSplitTunnelConfig::ZavoSplitTunnelConfig(const cJSON* obj) {
  bool force = false;
  if (!json_get_bool_field(obj, "force_remote_conf", &force)) {
    ZLOG(zavoapi, 3, "missing or invalid force_remote_conf");
    return;
  }
  rec_.force_remote_conf = force ? 1 : 0;
  if (!force) return;
  parseSubnetArray(json_get_array_field(obj, "include"), &rec_.include.subnets, &rec_.include.num_subnets);
  parseSubnetArray(json_get_array_field(obj, "exclude"), &rec_.exclude.subnets, &rec_.exclude.num_subnets);
  const cJSON* relay = json_get_object_field(obj, "dnsRelayConfig");
  parseStringArray(relay, "suffix", &rec_.dns_relay_suffixes.items, &rec_.dns_relay_suffixes.count);
  rec_.dns_relay_mode = parseSplitTunnelMode(relay, "dnsRelayConfig");
  parseStringArray(obj, "exclude_fqdn", &rec_.exclude_fqdns.items, &rec_.exclude_fqdns.count);
  parseStringArray(obj, "exclude_rx_list", &rec_.exclude_domains.items, &rec_.exclude_domains.count);
  parseStringArray(obj, "include_fqdn", &rec_.include_fqdns.items, &rec_.include_fqdns.count);
  parseStringArray(obj, "include_rx_list", &rec_.include_domains.items, &rec_.include_domains.count);
  parseStringArray(obj, "include_fqdn_list", &rec_.include_fqdn_list.items, &rec_.include_fqdn_list.count);
  parseStringArray(obj, "exclude_fqdn_list", &rec_.exclude_fqdn_list.items, &rec_.exclude_fqdn_list.count);
  const char* coverage = nullptr;
  if (json_get_str_field(obj, "coverage", &coverage) && coverage[0] != '\0') {
    coverage_ = coverage;
    rec_.coverage = coverage_.c_str();
  }
  rec_.mode = parseSplitTunnelMode(obj, "SplitTunnelConfig");
}

ZavoSplitTunnelConfig::~ZavoSplitTunnelConfig() {
  freeSubnetArray(rec_.include.subnets, rec_.include.num_subnets);
  freeSubnetArray(rec_.exclude.subnets, rec_.exclude.num_subnets);
  freeSubnetArray(rec_.disable_private_access_ranges.subnets, rec_.disable_private_access_ranges.num_subnets);
  for (zavo_string_array* a : {&rec_.dns_relay_suffixes, &rec_.exclude_domains, &rec_.exclude_fqdns,
                               &rec_.include_domains, &rec_.include_fqdns, &rec_.exclude_fqdn_list,
                               &rec_.include_fqdn_list})
    freeStringArray(a->items, a->count);
}

void ZavoSplitTunnelConfig::setAllowUserDisableVpn(bool flag) {
  if (!flag) {
    rec_.allow_user_disable_vpn = false;
    return;
  }
  if (rec_.force_remote_conf == 0 || rec_.include.num_subnets > 0) {
    ZLOG(zavoapi, 3, "split tunnel configuration incompatible with 'allow user disable vpn', flag will not be set");
    rec_.allow_user_disable_vpn = false;
    return;
  }
  rec_.allow_user_disable_vpn = true;
}

void ZavoSplitTunnelConfig::setAllowUserDisableVpnRanges(const char* text) {
  if (!rec_.allow_user_disable_vpn) {
    ZLOG(zavoapi, 4, "allow_user_disable_vpn is false -- shouldn't happen!");
    return;
  }
  // A second call replaces the list rather than leaking the first.
  freeSubnetArray(rec_.disable_private_access_ranges.subnets, rec_.disable_private_access_ranges.num_subnets);
  rec_.disable_private_access_ranges = {};
  parseDisableVpnRanges(text, &rec_.disable_private_access_ranges.subnets,
                        &rec_.disable_private_access_ranges.num_subnets);
  ZLOG(zavoapi, 2, "disable_private_access_ranges has %i entries", rec_.disable_private_access_ranges.num_subnets);
}

}  // namespace zavo::zavolib

extern "C" void zavo_free_subnet_array(zavo_subnet_entry* entries, int32_t count) {
  zavo::zavolib::ZavoSplitTunnelConfig::freeSubnetArray(entries, count);
}
