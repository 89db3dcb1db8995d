// The client side of the configuration pull and of the small requests that
// keep state between answers, independent of the block transport that
// carries them: the revision check and its decision, the handling of a
// downloaded document (rollout parser for this device, the local merge file
// in test environments, revisions kept), the configuration information
// record, keepalive timing, the logout retry, the authentication answer and
// the re-authentication bodies. All but the information record are used on
// the worker thread only. Log module "zavotdt"; tokens, device data and the
// bypass seed never reach a log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rollout/gp_value_parser.hpp"
#include "zavolib/formation.h"
#include "auth/zavo_config.hpp"

extern "C" {
typedef struct zavo_configuration_info {
  int64_t last_check_timestamp;        // wall-clock seconds of the last revision request sent
  int64_t last_full_update_timestamp;  // wall-clock seconds of the last configuration with revisions
  uint64_t revision_account;
  uint64_t revision_site;
  uint32_t revision_tunnel;
} zavo_configuration_info;

// Copies the process's configuration information (any thread); NULL is ignored.
void tdt_get_configuration_info(zavo_configuration_info* out);
}

namespace zavo::zavolib {

inline constexpr const char* kRevisionPath = "/api_v1/get_configuration_revision.json?";
inline constexpr const char* kConfigurationPath = "/api_v1/get_site_configuration.json";

// The rollout-value parser for a device: OS from its ClientOsType, the
// client version text when given, the user id unless 0xFFFFFFFF. Throws
// std::invalid_argument for a version text that is no version.
zavo::platform::GPValueParser makeRolloutParser(uint32_t osType, const char* clientVersion, uint32_t userId);

// The merge text of "manual_config_merge.json", read only for formations of
// the ci, dev, sta and test environments (and only when the file is safe,
// see readManualConfigMerge).
std::string manualMergeTextFor(formation_t formation, const std::string& workFolder);

class ConfigPullState {
 public:
  // Back to zero revisions (each new tunnel).
  void reset();

  // The revision request's path and query.
  std::string revisionRequestPath() const;
  void markRevisionCheckSent(int64_t wallNow);

  // The answer of the revision request: true when the configuration must be
  // downloaded.
  bool needsDownload(const char* answerText);

  // A downloaded document. Null (logged) when it is not JSON or the parser
  // could not be built; otherwise the configuration, whose revisions are
  // kept when it carries account and site revisions.
  std::unique_ptr<ZavoConfig> onConfiguration(const std::string& body, const std::string& mergeText,
                                              std::optional<zavo::platform::GPValueParser> parser, int64_t wallNow);

  zavo_configuration_info info() const;
  uint64_t revisionAccount() const { return revAccount_; }
  uint64_t revisionSite() const { return revSite_; }
  uint32_t revisionTunnel() const { return revTunnel_; }
  const std::string& bypassSeedUid() const { return seedUid_; }

  static ConfigPullState& process();

 private:
  uint64_t revAccount_ = 0;
  uint64_t revSite_ = 0;
  uint32_t revTunnel_ = 0;
  std::string seedUid_;  // at most 63 characters
  std::atomic<int64_t> lastCheck_{0};
  std::atomic<int64_t> lastFullUpdate_{0};
  std::atomic<uint64_t> infoAccount_{0};
  std::atomic<uint64_t> infoSite_{0};
  std::atomic<uint32_t> infoTunnel_{0};
};

// Keepalive timing: one outstanding keepalive is not repeated within 3 s;
// the round trip counts from the first send.
class KeepaliveTracker {
 public:
  bool shouldSend(uint64_t nowMs);
  // The round-trip time in ms, none when the timestamps are unusable.
  std::optional<uint64_t> onAnswer(uint64_t nowMs);
  void onFailure() { sentMs_ = 0; }

 private:
  uint64_t sentMs_ = 0;
};

// A failed logout is sent once more; the second failure in a row ends it.
class LogoutRetry {
 public:
  bool onFailure();  // true: send the logout again
  void onAnswer() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// The authentication answer: 0 for exactly "success", else -5.
int authenticationResult(const char* text);

// Percent-encoding of everything but the unreserved characters.
std::string urlEncode(const std::string& text);

inline constexpr size_t kMaxTokenLength = 4095;
// "state=<token>&device_posture=<data>" or "...&device_cert=<data>": token
// and Base64 of the data, both URL-encoded. None without token or data, or
// for a token of 4,096 characters or more (refused, not cut).
std::optional<std::string> reauthTokenAndDataBody(const std::string& token, bool isPosture, const uint8_t* data,
                                                  size_t length);

}  // namespace zavo::zavolib
