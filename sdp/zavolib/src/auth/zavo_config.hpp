// The pushed configuration document: text in, zavo_configuration_update out.
//
// ZavoConfig parses the document (top-level keys, "account_configuration",
// the rollout parameters of "account_properties" and "user_properties", and
// "proto.SplitTunnelConfig"), optionally merges a local override document into
// it first, and keeps the parsed record with everything it owns. Every key is
// optional: a missing or mistyped value leaves its field at the default of the
// field table in zavo_config.cpp; only text that is not JSON fails
// (std::runtime_error "received invalid configuration from server").
//
// The text the object keeps (text()) is the document with every "bypass_seed"
// value, at any depth, replaced by the tunnel commands' secret mask: it is the
// only text of the document that may be logged or handed to the host. The
// seed itself stays in record()->always_on->bypass_seed.
//
// Built, applied and destroyed on the worker thread; not shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rollout/gp_value_parser.hpp"
#include "zavolib/zavo_config.h"
#include "base/zavo_settings.hpp"
#include "auth/zavo_split_tunnel.hpp"

struct cJSON;

namespace zavo::zavolib {

class ZavoConfig {
 public:
  ZavoConfig(const std::string& configText, const std::string& mergeText, zavo::platform::GPValueParser parser);
  ~ZavoConfig();
  ZavoConfig(const ZavoConfig&) = delete;
  ZavoConfig& operator=(const ZavoConfig&) = delete;

  const zavo_configuration_update* record() const { return &conf_; }
  zavo_configuration_update* record() { return &conf_; }
  // The document (merged when a merge text applied), seeds masked.
  const std::string& text() const { return text_; }
  const ZavoSplitTunnelConfig* splitTunnel() const { return splitTunnel_.get(); }
  ZavoSplitTunnelConfig* splitTunnelMutable() { return splitTunnel_.get(); }
  const zavo::platform::GPValueParser& parser() const { return parser_; }

  // Merges `custom` into `main` (both parsed objects): RFC 7386 merge patch
  // when custom has "__MERGE__": true, else member replacement where the text
  // "__DELETE__" removes a member.
  static void mergeConfig(cJSON* main, const cJSON* custom);

  // Replaces every text value of a "bypass_seed" member in the tree with the
  // secret mask; returns how many it replaced.
  static int redactTree(cJSON* node);

 private:
  void init(const cJSON* doc);
  void parseSplitTunnelConfig(const cJSON* obj);
  void parseAccountAndUserProps(const cJSON* doc);
  void setDefaults();
  void parsePropertiesJson(const cJSON* account, const cJSON* user);
  void parseAccountConfiguration(const cJSON* ac);
  void freeOwned();

  zavo_configuration_update conf_{};
  std::unique_ptr<ZavoSplitTunnelConfig> splitTunnel_;
  std::string detectedNetworks_;
  std::string text_;
  zavo::platform::GPValueParser parser_;
};

// Routes the rollout parser's lines to the "zavoapi" log module.
zavo::platform::GPLogFn rolloutLogToZavoapi();

// The values of a configuration that the persisted settings follow.
// Text members point into `conf`.
SettingsUpdate settingsUpdateFromConfig(const zavo_configuration_update& conf);

// The local override "manual_config_merge.json" of a work folder, honoured
// only when it is a regular file owned by root and writable by nobody else;
// empty otherwise (refusals are logged).
std::string readManualConfigMerge(const std::string& workFolder);

}  // namespace zavo::zavolib
