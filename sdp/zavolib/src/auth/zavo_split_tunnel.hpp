// Split-tunnel policy of the pushed configuration: the object
// "proto.SplitTunnelConfig" parsed into zavo_split_tunnel_config (subnets in
// and around the tunnel, domain lists, DNS-relay suffixes and modes), plus the
// two rollout settings that let the user switch the tunnel off. Malformed
// elements are skipped with a log; nothing here fails the configuration.
// Logs go to the module "zavoapi".
#pragma once

#include <string>

#include "zavolib/zavo_config.h"

struct cJSON;

namespace zavo::zavolib {

inline constexpr int kMaxStringArrayItems = 500;

class ZavoSplitTunnelConfig {
 public:
  // Parses the "proto.SplitTunnelConfig" object (NULL or a non-object gives
  // an empty policy).
  explicit ZavoSplitTunnelConfig(const cJSON* obj);
  ~ZavoSplitTunnelConfig();
  ZavoSplitTunnelConfig(const ZavoSplitTunnelConfig&) = delete;
  ZavoSplitTunnelConfig& operator=(const ZavoSplitTunnelConfig&) = delete;

  zavo_split_tunnel_config* record() { return &rec_; }
  const zavo_split_tunnel_config* record() const { return &rec_; }

  // True is accepted only with force_remote_conf set and no include routes.
  void setAllowUserDisableVpn(bool flag);
  void setAllowUserDisableVpnRanges(const char* text);

  // List parsers (also used for other lists of the configuration).
  static void parseSubnetArray(const cJSON* arr, zavo_subnet_entry** out, int32_t* count);
  // At most kMaxStringArrayItems non-empty texts of obj[name].
  static void parseStringArray(const cJSON* obj, const char* name, char*** out, int32_t* count);
  // "a.b.c.d/len;a.b.c.d,mask;..."; pieces are taken as they are.
  static void parseDisableVpnRanges(const char* text, zavo_subnet_entry** out, int32_t* count);
  static void freeSubnetArray(zavo_subnet_entry* entries, int32_t count);
  static void freeStringArray(char** items, int32_t count);

 private:
  zavo_split_tunnel_config rec_{};
  std::string coverage_;
};

// Mode by number (0..2) or by value name of SplitTunnelMode; anything else
// gives SPLIT_TUNNEL_MODE_UNSPECIFIED with a warning. `what` names the object
// in the log line.
split_tunnel_mode_t parseSplitTunnelMode(const cJSON* obj, const char* what);

// Leading one bits of a mask in network byte order (255.0.255.0 gives 8).
int32_t maskPrefixLength(uint32_t mask_net);

}  // namespace zavo::zavolib
