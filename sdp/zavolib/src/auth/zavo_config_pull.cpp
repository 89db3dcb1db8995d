#include "auth/zavo_config_pull.hpp"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/rt.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

using zavo::platform::GPValueParser;
using zavo::platform::OSPlatform;

zavo::platform::GPValueParser makeRolloutParser(uint32_t osType, const char* clientVersion, uint32_t userId) {
  std::optional<uint32_t> user;
  if (userId != 0xFFFFFFFFu) user = userId;
  std::optional<OSPlatform> os;
  switch (osType) {
    case 1:  // Android
    case 8:  // Chrome OS
      os = OSPlatform::Android;
      break;
    case 2:  // iOS
    case 6:  // iPhone
      os = OSPlatform::IOS;
      break;
    case 3: os = OSPlatform::Linux; break;
    case 4: os = OSPlatform::Windows; break;
    case 5: os = OSPlatform::Mac; break;
    default: break;
  }
  if (!os) return GPValueParser(user, rolloutLogToZavoapi());
  std::optional<std::string> version;
  if (clientVersion != nullptr && clientVersion[0] != '\0') version = clientVersion;
  return GPValueParser(*os, version, user, rolloutLogToZavoapi());
}

std::string manualMergeTextFor(formation_t formation, const std::string& workFolder) {
  const char* env = formation_get_environment_str(formation_get_environment_by_formation_t(formation));
  if (std::strcmp(env, "ci") != 0 && std::strcmp(env, "dev") != 0 && std::strcmp(env, "sta") != 0 &&
      std::strcmp(env, "test") != 0)
    return {};
  return readManualConfigMerge(workFolder);
}

void ConfigPullState::reset() {
  revAccount_ = 0;
  revSite_ = 0;
  revTunnel_ = 0;
  seedUid_.clear();
}

std::string ConfigPullState::revisionRequestPath() const {
  char query[256];
  std::snprintf(query, sizeof query,
                "client_last_revision_site=%" PRIu64 "&client_last_revision_account=%" PRIu64 "&client_supports_git=true",
                revSite_, revAccount_);
  return std::string(kRevisionPath) + query;
}

void ConfigPullState::markRevisionCheckSent(int64_t wallNow) { lastCheck_.store(wallNow); }

bool ConfigPullState::needsDownload(const char* text) {
  if (text == nullptr) {
    ZLOG(zavotdt, 3, "ZavoConfigRevisionRequest::onCompletion - no text");
    return false;
  }
  cJSON* doc = cJSON_Parse(text);
  if (doc == nullptr) {
    ZLOG(zavotdt, 3, "ZavoConfigRevisionRequest::onCompletion - no JSON: %zu bytes", std::strlen(text));
    return false;
  }
  struct Guard {
    cJSON* d;
    ~Guard() { cJSON_Delete(d); }
  } guard{doc};
  if (!cJSON_IsObject(doc)) {
    ZLOG(zavotdt, 3, "ZavoConfigRevisionRequest::onCompletion - JSON is not an object");
    return false;
  }
  uint64_t account = 0, site = 0;
  if (!json_get_uint64_field(doc, "revision_account", &account) || !json_get_uint64_field(doc, "revision_site", &site)) {
    ZLOG(zavotdt, 3, "ZavoConfigRevisionRequest::onCompletion - no revision at the JSON");
    return false;
  }
  uint32_t tunnel = revTunnel_;
  json_get_uint32_field(doc, "revision_tunnel", &tunnel);
  const cJSON* uidItem = cJSON_GetObjectItemCaseSensitive(doc, "bypass_seed_uid");
  const char* uid = cJSON_IsString(uidItem) ? uidItem->valuestring : nullptr;
  const bool sameUid = uid == nullptr || std::strncmp(uid, seedUid_.c_str(), 64) == 0;
  if (account == revAccount_ && site == revSite_ && sameUid && tunnel == revTunnel_) {
    ZLOG(zavotdt, 1, "already updated with revision account:%" PRIu64 " site:%" PRIu64 " bypass_seed_uid:%s revision_tunnel:%u",
         account, site, uid != nullptr ? uid : "N/A", tunnel);
    return false;
  }
  ZLOG(zavotdt, 1,
       "creating request to download configuration. revision_account:%" PRIu64 " rev_site:%" PRIu64
       " bypass_seed_uid:%s revision_tunnel:%u",
       account, site, uid != nullptr ? uid : "N/A", tunnel);
  return true;
}

std::unique_ptr<ZavoConfig> ConfigPullState::onConfiguration(const std::string& body, const std::string& mergeText,
                                                             std::optional<GPValueParser> parser, int64_t wallNow) {
  ZLOG(zavotdt, 1, "ZavoConfigFileRequest::onCompletion");
  if (!parser) {
    ZLOG(zavotdt, 4, "tdt_got_full_configuration_file - failed to parse JSON: %s", "no rollout parser");
    return nullptr;
  }
  std::unique_ptr<ZavoConfig> cfg;
  try {
    cfg = std::make_unique<ZavoConfig>(body, mergeText, std::move(*parser));
  } catch (const std::exception& e) {
    ZLOG(zavotdt, 4, "tdt_got_full_configuration_file - failed to parse JSON: %s", e.what());
    return nullptr;
  }
  const zavo_configuration_update& c = *cfg->record();
  if (c.revision_account != 0 && c.revision_site != 0) {
    ZLOG(zavotdt, 2, "updating tdt revision account:%" PRIu64 " site:%" PRIu64, c.revision_account, c.revision_site);
    revAccount_ = c.revision_account;
    revSite_ = c.revision_site;
    revTunnel_ = c.revision_tunnel;
    seedUid_ = c.bypass_seed_uid != nullptr ? std::string(c.bypass_seed_uid).substr(0, 63) : std::string();
    infoAccount_.store(revAccount_);
    infoSite_.store(revSite_);
    infoTunnel_.store(revTunnel_);
    lastFullUpdate_.store(wallNow);
  } else {
    ZLOG(zavotdt, 4, "tdt_got_full_configuration_file - no revision at the JSON");
  }
  ZLOG(zavotdt, 2, "update client with configuration");
  return cfg;
}

zavo_configuration_info ConfigPullState::info() const {
  zavo_configuration_info i{};
  i.last_check_timestamp = lastCheck_.load();
  i.last_full_update_timestamp = lastFullUpdate_.load();
  i.revision_account = infoAccount_.load();
  i.revision_site = infoSite_.load();
  i.revision_tunnel = infoTunnel_.load();
  return i;
}

ConfigPullState& ConfigPullState::process() {
  static ConfigPullState state;
  return state;
}

bool KeepaliveTracker::shouldSend(uint64_t nowMs) {
  if (sentMs_ != 0 && nowMs >= sentMs_ && nowMs - sentMs_ <= 2999) {
    ZLOG(zavotdt, 1, "Keepalive already recently sent (%" PRIu64 "ms ago), ignoring", nowMs - sentMs_);
    return false;
  }
  if (sentMs_ == 0) sentMs_ = nowMs;
  return true;
}

std::optional<uint64_t> KeepaliveTracker::onAnswer(uint64_t nowMs) {
  const uint64_t sent = sentMs_;
  sentMs_ = 0;
  if (sent != 0 && sent <= nowMs) return nowMs - sent;
  ZLOG(zavotdt, 3, "RTT timestamps are invalid: req=%" PRIu64 "ms, now=%" PRIu64, sent, nowMs);
  return std::nullopt;
}

bool LogoutRetry::onFailure() {
  ++failures_;
  ZLOG(zavotdt, 3, "tdt_on_failure_logout (failure counter: %d)", failures_);
  if (failures_ < 2) return true;
  failures_ = 0;
  return false;
}

int authenticationResult(const char* text) { return (text != nullptr && std::strcmp(text, "success") == 0) ? 0 : -5; }

std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> reauthTokenAndDataBody(const std::string& token, bool isPosture, const uint8_t* data,
                                                  size_t length) {
  if (token.empty() || data == nullptr || length == 0) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_and_data_request: missing params");
    return std::nullopt;
  }
  if (token.size() > kMaxTokenLength) {
    ZLOG(zavotdt, 4, "re-authentication token refused: %zu bytes, at most %zu", token.size(), kMaxTokenLength);
    return std::nullopt;
  }
  std::string b64;
  try {
    b64 = zavo::rt::base64_encode(data, length);
  } catch (const std::exception& e) {
    ZLOG(zavotdt, 4, "base64_encode failed with exception: %s", e.what());
    return std::nullopt;
  }
  return "state=" + urlEncode(token) + (isPosture ? "&device_posture=" : "&device_cert=") + urlEncode(b64);
}

}  // namespace zavo::zavolib

extern "C" void tdt_get_configuration_info(zavo_configuration_info* out) {
  if (out != nullptr) *out = zavo::zavolib::ConfigPullState::process().info();
}
