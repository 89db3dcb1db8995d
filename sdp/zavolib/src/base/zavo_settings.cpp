// Per-account library settings file.
#include "base/zavo_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

enum class Kind { Bool, Int, U8, U32, Text };
// How a pushed value maps onto the row.
enum class Push { None, Copy, MinusOne, Zero, CaptiveRange, BelowOne, NonZero, LowByte, Text, SegmentId };

struct Row {
  const char* key;
  Kind kind;
  size_t size;  // text field size (terminator included)
  int64_t def;
  Push push;
};

constexpr Row kRows[] = {
    {"enable_preflight_connectivity_test", Kind::Int, 0, 1, Push::None},
    {"segment_id", Kind::U32, 0, 0, Push::SegmentId},
    {"segment_uuid", Kind::Text, 200, 0, Push::Text},
    {"steering_segment_url", Kind::Text, 2048, 0, Push::Text},
    {"steering_geoinfo_url", Kind::Text, 2048, 0, Push::Text},
    {"steering_country_limitations_url", Kind::Text, 2048, 0, Push::Text},
    {"steering_report_path", Kind::Text, 4096, 0, Push::None},
    {"steering_test_only", Kind::Bool, 0, 0, Push::None},
    {"steering_sta_hardcoded", Kind::Bool, 0, 0, Push::None},
    {"steering_update_segment", Kind::Bool, 0, 0, Push::None},
    {"steering_segment_update_interval_minutes", Kind::U32, 0, 2880, Push::MinusOne},
    {"steering_geoinfo_update_interval_minutes", Kind::U32, 0, 360, Push::MinusOne},
    {"steering_geoinfo_update_interval_minutes_wifi", Kind::U32, 0, 60, Push::MinusOne},
    {"steering_geoinfo_update_interval_minutes_cell", Kind::U32, 0, 10, Push::MinusOne},
    {"steering_country_limitations_update_interval_minutes", Kind::U32, 0, 1440, Push::MinusOne},
    {"steering_candidates_per_location", Kind::U32, 0, 2, Push::MinusOne},
    {"steering_n_candidates", Kind::U32, 0, 16, Push::MinusOne},
    {"steering_n_candidates_usa", Kind::U32, 0, 0, Push::Zero},
    {"steering_fixed_rtt", Kind::U32, 0, 0, Push::None},
    {"steering_enable_external_geoinfo_server", Kind::Int, 0, 1, Push::MinusOne},
    {"steering_country_prioritise_max_rtt", Kind::U32, 0, 100, Push::MinusOne},
    {"steering_country_preferred_max_rtt_diff", Kind::U32, 0, 0, Push::MinusOne},
    {"steering_distance_weight_0_to_100", Kind::U8, 0, 0, Push::MinusOne},
    {"steering_penalty_ms_to_distance_km", Kind::U32, 0, 6, Push::MinusOne},
    {"steering_check_pop_geo_response", Kind::Bool, 0, 1, Push::NonZero},
    {"steering_probe_retries", Kind::U8, 0, 3, Push::LowByte},
    {"steering_udp_candidates_before_tcp_fallback", Kind::U8, 0, 0, Push::LowByte},
    {"steering_reconnect_distance_km", Kind::Int, 0, 200, Push::Copy},
    {"reconnect_on_distant_pop", Kind::Bool, 0, 0, Push::Copy},
    {"keepalive_timeout_in_sec", Kind::U8, 0, 1, Push::None},
    {"keepalive_total_tries", Kind::U8, 0, 6, Push::None},
    {"enable_dummy_dns_for_pop_ip", Kind::Bool, 0, 0, Push::Copy},
    {"skip_cp_connectivity_error_enable", Kind::Int, 0, 1, Push::MinusOne},
    {"dns_error_as_cp_enable", Kind::Int, 0, 0, Push::MinusOne},
    {"enable_connection_cache", Kind::Int, 0, -1, Push::None},
    {"enable_connection_cache_gp", Kind::Int, 0, 0, Push::MinusOne},
    {"enable_connection_cache_cp", Kind::Int, 0, -1, Push::None},
    {"enable_connection_cache_cp_gp", Kind::Int, 0, 1, Push::MinusOne},
    {"enable_connection_cache_geoinfo", Kind::Int, 0, -1, Push::None},
    {"enable_connection_cache_geoinfo_gp", Kind::Int, 0, 0, Push::MinusOne},
    {"connection_cache_validity_period", Kind::U32, 0, 0, Push::None},
    {"connection_cache_validity_period_gp", Kind::U32, 0, 604800, Push::Copy},
    {"captive_portal_max_wait_minutes", Kind::U32, 0, kCaptivePortalNotConfigured, Push::CaptiveRange},
    {"max_wait_on_running_collection_sec", Kind::U32, 0, 60, Push::Copy},
    {"dns_test_server_ips_mac", Kind::Text, 1024, 0, Push::Text},
    {"ssl_want_write_retry_enable_tcp", Kind::Bool, 0, 0, Push::Copy},
    {"ssl_want_write_retry_enable_udp", Kind::Bool, 0, 0, Push::Copy},
    {"posture_spawn_process", Kind::Bool, 0, 0, Push::Copy},
    {"sa_pop_selection_enabled", Kind::Bool, 0, 0, Push::Copy},
    {"sa_pop_selection_interval_mins", Kind::U32, 0, 5, Push::Zero},
    {"enable_tdt_login", Kind::Bool, 0, 0, Push::Copy},
    {"posture_config_change_report_only", Kind::Bool, 0, 1, Push::Copy},
    {"early_reauth_browser_enabled", Kind::Bool, 0, 0, Push::Copy},
    {"early_reauth_before_expiry_sec", Kind::U32, 0, 60, Push::BelowOne},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == ZavoSettings::kRows);

size_t rowOf(const char* key) {
  for (size_t i = 0; i < ZavoSettings::kRows; ++i)
    if (std::strcmp(kRows[i].key, key) == 0) return i;
  ZAVO_ASSERT(false, "unknown settings key");
}

// Stores a number as the row's width would hold it.
int64_t narrow(Kind k, int64_t v) {
  switch (k) {
    case Kind::Bool: return v != 0 ? 1 : 0;
    case Kind::Int: return static_cast<int32_t>(v);
    case Kind::U8: return static_cast<uint8_t>(v);
    case Kind::U32: return static_cast<uint32_t>(v);
    case Kind::Text: return 0;
  }
  return v;
}

const ZavoSettings::Values& defaults() {
  static const ZavoSettings::Values d = [] {
    ZavoSettings::Values v;
    for (size_t i = 0; i < ZavoSettings::kRows; ++i) v.num[i] = kRows[i].def;
    return v;
  }();
  return d;
}

// A manual file is honoured only when nobody but root (or the process's own
// user, whose work folder it is) can have written it: it can redirect the
// steering URLs and switch features.
bool trustedManualFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ZLOG(settings, 4, "ignoring manual settings <%s>: must be owned by root and writable by root only", path.c_str());
    return false;
  }
  return true;
}

const char* tf(int64_t v) { return v ? "TRUE" : "FALSE"; }

ZavoSettings::SegmentUpdateReporter& segmentReporter() {
  static ZavoSettings::SegmentUpdateReporter r;
  return r;
}

}  // namespace

void ZavoSettings::setSegmentUpdateReporter(SegmentUpdateReporter reporter) { segmentReporter() = std::move(reporter); }

ZavoSettings::ZavoSettings() : v_(defaults()) {}

std::string ZavoSettings::accountFilePath(const std::string& folder, uint32_t account_id) {
  const char* sep = (!folder.empty() && folder.back() == '/') ? "" : "/";
  return folder + sep + std::to_string(account_id) + "-settings.json";
}

std::string ZavoSettings::manualFilePath(const std::string& folder) {
  const char* sep = (!folder.empty() && folder.back() == '/') ? "" : "/";
  return folder + sep + "settings.json";
}

int64_t ZavoSettings::number(const char* key) const { return v_.num[rowOf(key)]; }
std::string ZavoSettings::text(const char* key) const { return v_.txt[rowOf(key)]; }

bool ZavoSettings::connectionCacheEnabled() const {
  const int64_t o = number("enable_connection_cache");
  return (o != -1 ? o : number("enable_connection_cache_gp")) == 1;
}

uint32_t ZavoSettings::connectionCacheValidityPeriod() const {
  if (const int64_t a = number("connection_cache_validity_period")) return static_cast<uint32_t>(a);
  if (const int64_t b = number("connection_cache_validity_period_gp")) return static_cast<uint32_t>(b);
  return 604800;
}

void ZavoSettings::getByAccountId(const char* work_folder, uint32_t account_id) {
  ZLOG(settings, 0, "settings_get_by_account_id");
  if (work_folder == nullptr) {
    ZLOG(settings, 4, "Got NULL references");
    return;
  }
  const std::string path = account_id != 0 ? accountFilePath(work_folder, account_id) : manualFilePath(work_folder);
  if (account_id == 0 && !file_exists(path.c_str())) return;
  if (account_id == 0 && !trustedManualFile(path)) return;
  char* text = nullptr;
  size_t len = 0;
  const int r = file_read(path.c_str(), &text, &len);
  if (r != 0) {
    if (account_id != 0) ZLOG(settings, 1, "Error reading the file <%s> (errno=%s)", path.c_str(), std::strerror(-r));
    return;
  }
  if (account_id == 0) ZLOG(settings, 3, "Overriding with manual settings");
  fromJson(std::string(text, len), path);
  std::free(text);
}

void ZavoSettings::fromJson(const std::string& text, const std::string& path) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    ZLOG(settings, 4, "Error JSON parsing: <%s>, error: %s", path.c_str(), e.what());
    return;
  }
  ZLOG(settings, 0, "json_to_settings");
  if (!j.is_object()) return;
  Values next = v_;
  for (size_t i = 0; i < kRows; ++i) {
    const Row& row = ::zavo::zavolib::kRows[i];
    const auto it = j.find(row.key);
    if (it == j.end() || it->is_null()) continue;
    if (row.kind == Kind::Text) {
      if (it->is_string()) {
        std::string s = it->get<std::string>();
        if (s.size() > row.size - 1) s.resize(row.size - 1);
        next.txt[i] = std::move(s);
      }
      continue;
    }
    const bool fits = row.kind == Kind::Bool ? it->is_boolean() : (it->is_number() || it->is_boolean());
    if (!fits) {
      ZLOGF(settings, 4, "getValue", "Exception during JSON deserialization of field %s: %s", row.key,
            "value of the wrong type");
      continue;
    }
    int64_t v = 0;
    if (it->is_boolean()) {
      v = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_unsigned()) {
      v = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      v = it->get<int64_t>();
    } else {
      const double d = std::trunc(it->get<double>());
      v = std::isfinite(d) ? static_cast<int64_t>(d) : 0;
    }
    next.num[i] = narrow(row.kind, v);
  }
  v_ = std::move(next);
}

nlohmann::ordered_json ZavoSettings::toJson() const {
  ZLOG(settings, 0, "settings_to_json");
  // Ascending key order.
  nlohmann::json sorted = nlohmann::json::object();
  const Values& d = defaults();
  for (size_t i = 0; i < kRows; ++i) {
    const Row& row = ::zavo::zavolib::kRows[i];
    if (row.kind == Kind::Text) {
      if (v_.txt[i] != d.txt[i]) sorted[row.key] = v_.txt[i];
    } else if (v_.num[i] != d.num[i]) {
      if (row.kind == Kind::Bool) {
        sorted[row.key] = v_.num[i] != 0;
      } else {
        sorted[row.key] = v_.num[i];
      }
    }
  }
  return nlohmann::ordered_json(sorted);
}

int ZavoSettings::save(const context* ctx) const {
  ZLOG(settings, 0, "settings_save");
  if (ctx == nullptr) {
    ZLOG(settings, 4, "Got NULL references");
    return ERR_INTERNAL;
  }
  if (ctx->account_id == 0) {
    ZLOG(settings, 4, "Requested to update settings, but no account ID given, aborting");
    return ERR_INTERNAL;
  }
  if (ctx->args.work_folder_path == nullptr) {
    ZLOG(settings, 4, "Got NULL references");
    return ERR_INTERNAL;
  }
  const std::string path = accountFilePath(ctx->args.work_folder_path, ctx->account_id);
  ZLOG(settings, 2, "Saving the following settings:");
  log(2);
  std::string out;
  try {
    out = toJson().dump(4);
  } catch (const std::exception& e) {
    ZLOG(settings, 4, "Exception during JSON serialization: %s", e.what());
    return ERR_INTERNAL;
  }
  const int r = file_write(path.c_str(), out.data(), out.size());
  if (r != 0) {
    ZLOG(settings, 4, "Failed writing settings file to path= \"%s\", errno=%s", path.c_str(), std::strerror(-r));
    return ERR_OS;
  }
  return 0;
}

void ZavoSettings::applyFiles(const std::string& folder, uint32_t account_id) {
  if (account_id != 0) getByAccountId(folder.c_str(), account_id);
  getByAccountId(folder.c_str(), 0);
}

int ZavoSettings::read(const context* ctx) {
  if (ctx == nullptr) {
    ZLOG(settings, 4, "Got NULL references");
    return ERR_INTERNAL;
  }
  v_ = defaults();
  if (ctx->args.work_folder_path != nullptr) applyFiles(ctx->args.work_folder_path, ctx->account_id);
  log(1);
  return 0;
}

int ZavoSettings::readEnableTdtLogin(const context* ctx) {
  if (ctx == nullptr) return ERR_INTERNAL;
  ZavoSettings scratch;
  if (ctx->args.work_folder_path != nullptr) scratch.applyFiles(ctx->args.work_folder_path, ctx->account_id);
  v_.num[rowOf("enable_tdt_login")] = scratch.number("enable_tdt_login");
  return 0;
}

int ZavoSettings::readCaptivePortalMaxWait(const context* ctx) {
  if (ctx == nullptr) return ERR_INTERNAL;
  ZavoSettings scratch;
  if (ctx->args.work_folder_path != nullptr) scratch.applyFiles(ctx->args.work_folder_path, ctx->account_id);
  v_.num[rowOf("captive_portal_max_wait_minutes")] = scratch.number("captive_portal_max_wait_minutes");
  return 0;
}

bool ZavoSettings::updateByConfig(const SettingsUpdate& u) {
  ZLOG(settings, 0, "update_settings_by_config");
  bool changed = false;
  // Segment id: a change marks the segment for update; an unchanged id clears the mark.
  const size_t seg = rowOf("segment_id"), upd = rowOf("steering_update_segment");
  const bool seg_changed = static_cast<uint32_t>(v_.num[seg]) != u.segment_id;
  const int64_t new_upd = seg_changed ? 1 : 0;
  if (v_.num[upd] != new_upd) changed = true;
  v_.num[upd] = new_upd;
  if (seg_changed) {
    if (segmentReporter()) {
      segmentReporter()(static_cast<uint32_t>(v_.num[seg]), u.segment_id, v_.txt[rowOf("segment_uuid")],
                        u.segment_uuid ? u.segment_uuid : "");
    }
    ZLOGF(settings, 2, "update_uint32_field", "Updating %s: %u => %u", "segment_id", static_cast<uint32_t>(v_.num[seg]),
          u.segment_id);
    v_.num[seg] = u.segment_id;
    changed = true;
  }
  auto text = [&](const char* key, const char* pushed) {
    const size_t i = rowOf(key);
    const Row& row = ::zavo::zavolib::kRows[i];
    if (pushed == nullptr || pushed[0] == '\0') {
      if (!v_.txt[i].empty()) {
        ZLOGF(settings, 1, "update_str_field", "Updating %s: <%s> => <>", key, v_.txt[i].c_str());
        v_.txt[i].clear();
        changed = true;
      }
      return;
    }
    if (std::strlen(pushed) > row.size - 1 || v_.txt[i] == pushed) return;
    ZLOGF(settings, 1, "update_str_field", "Updating %s: <%s> => <%s>", key, v_.txt[i].c_str(), pushed);
    v_.txt[i] = pushed;
    changed = true;
  };
  text("segment_uuid", u.segment_uuid);
  text("steering_segment_url", u.steering_url);
  text("steering_geoinfo_url", u.geoinfo_url);
  text("steering_country_limitations_url", u.country_limitations_url);
  text("dns_test_server_ips_mac", u.dns_test_server_ips_mac);

  auto num = [&](const char* key, int64_t pushed) {
    const size_t i = rowOf(key);
    const Row& row = ::zavo::zavolib::kRows[i];
    int64_t v = pushed;
    switch (row.push) {
      case Push::MinusOne:
        // A u32 member carries -1 as 4294967295.
        if (v == -1 || (row.kind == Kind::U32 && v == 4294967295LL)) v = row.def;
        break;
      case Push::Zero:
        if (v == 0) v = row.def;
        break;
      case Push::CaptiveRange:
        if (v < 1 || v > 15) v = kCaptivePortalNotConfigured;
        break;
      case Push::BelowOne:
        if (v < 1) v = 60;
        break;
      case Push::NonZero:
        v = v != 0 ? 1 : 0;
        break;
      case Push::LowByte:
        v = v & 0xFF;
        break;
      default:
        break;
    }
    v = narrow(row.kind, v);
    if (v_.num[i] == v) return;
    switch (row.kind) {
      case Kind::U32:
        ZLOGF(settings, 2, "update_uint32_field", "Updating %s: %u => %u", key, static_cast<uint32_t>(v_.num[i]),
              static_cast<uint32_t>(v));
        break;
      case Kind::U8:
        if (std::strcmp(key, "steering_distance_weight_0_to_100") == 0) {
          ZLOGF(settings, 2, "update_int_field", "Updating %s: %d => %d", key, static_cast<int>(v_.num[i]),
                static_cast<int>(v));
        } else {
          ZLOGF(settings, 2, "update_uint8_field", "Updating %s: %hhu => %hhu", key, static_cast<unsigned char>(v_.num[i]),
                static_cast<unsigned char>(v));
        }
        break;
      case Kind::Bool:
        ZLOGF(settings, 2, "update_bool_field", "Updating %s: %d => %d", key, static_cast<int>(v_.num[i]),
              static_cast<int>(v));
        break;
      default:
        ZLOGF(settings, 2, "update_int_field", "Updating %s: %d => %d", key, static_cast<int>(v_.num[i]),
              static_cast<int>(v));
        break;
    }
    v_.num[i] = v;
    changed = true;
  };
  num("steering_segment_update_interval_minutes", u.steering_segment_update_interval_minutes);
  num("steering_geoinfo_update_interval_minutes", u.steering_geoinfo_update_interval_minutes);
  num("steering_geoinfo_update_interval_minutes_wifi", u.steering_geoinfo_update_interval_minutes_wifi);
  num("steering_geoinfo_update_interval_minutes_cell", u.steering_geoinfo_update_interval_minutes_cell);
  num("steering_country_limitations_update_interval_minutes", u.steering_country_limitations_update_interval_minutes);
  num("steering_candidates_per_location", u.steering_candidates_per_location);
  num("steering_n_candidates", u.steering_n_candidates);
  num("steering_n_candidates_usa", u.steering_n_candidates_usa);
  num("steering_enable_external_geoinfo_server", u.steering_enable_external_geoinfo_server);
  num("steering_country_prioritise_max_rtt", u.steering_country_prioritise_max_rtt);
  num("steering_country_preferred_max_rtt_diff", u.steering_country_preferred_max_rtt_diff);
  num("steering_distance_weight_0_to_100", u.steering_distance_weight_0_to_100);
  num("steering_penalty_ms_to_distance_km", u.steering_penalty_ms_to_distance_km);
  num("steering_check_pop_geo_response", u.steering_check_pop_geo_response);
  num("steering_probe_retries", u.steering_probe_retries);
  num("steering_udp_candidates_before_tcp_fallback", u.steering_udp_candidates_before_tcp_fallback);
  num("steering_reconnect_distance_km", u.steering_reconnect_distance_km);
  num("reconnect_on_distant_pop", u.reconnect_on_distant_pop);
  num("enable_dummy_dns_for_pop_ip", u.enable_dummy_dns_for_pop_ip);
  num("skip_cp_connectivity_error_enable", u.skip_cp_connectivity_error_enable);
  num("dns_error_as_cp_enable", u.dns_error_as_cp_enable);
  num("enable_connection_cache_gp", u.enable_connection_cache);
  num("enable_connection_cache_cp_gp", u.enable_connection_cache_cp);
  num("enable_connection_cache_geoinfo_gp", u.enable_connection_cache_geoinfo);
  num("connection_cache_validity_period_gp", u.conn_cache_validity_period);
  num("captive_portal_max_wait_minutes", u.captive_portal_max_wait_minutes);
  num("max_wait_on_running_collection_sec", u.dp_max_wait_on_running_collection_sec);
  num("ssl_want_write_retry_enable_tcp", u.ssl_want_write_retry_enable_tcp);
  num("ssl_want_write_retry_enable_udp", u.ssl_want_write_retry_enable_udp);
  num("posture_spawn_process", u.posture_spawn_process);
  num("sa_pop_selection_enabled", u.sa_pop_selection_enabled);
  num("sa_pop_selection_interval_mins", u.sa_pop_selection_interval_mins);
  num("enable_tdt_login", u.enable_tdt_login);
  num("posture_config_change_report_only", u.posture_config_change_report_only);
  num("early_reauth_browser_enabled", u.early_reauth_browser);
  num("early_reauth_before_expiry_sec", u.early_reauth_before_expiry_sec);
  return changed;
}

int ZavoSettings::updateAndSave(context* ctx, const SettingsUpdate& u) {
  ZLOG(settings, 0, "settings_update");
  if (ctx == nullptr) {
    ZLOG(settings, 4, "Got NULL references");
    return ERR_INTERNAL;
  }
  if (ctx->account_id != 0) {
    const bool changed = updateByConfig(u);
    const bool exists = ctx->args.work_folder_path != nullptr &&
                        file_exists(accountFilePath(ctx->args.work_folder_path, ctx->account_id).c_str());
    if (changed || !exists) return save(ctx);
  }
  ZLOG(settings, 2, "No settings change, nothing to save");
  return 0;
}

int ZavoSettings::updateEnableTdtLoginAndSave(const context* ctx, bool flag) {
  if (ctx == nullptr) return ERR_INTERNAL;
  ZavoSettings scratch;
  if (ctx->args.work_folder_path != nullptr) scratch.applyFiles(ctx->args.work_folder_path, ctx->account_id);
  const size_t i = rowOf("enable_tdt_login");
  v_.num[i] = flag ? 1 : 0;
  if (scratch.v_.num[i] == v_.num[i]) return 0;
  scratch.v_.num[i] = v_.num[i];
  return scratch.save(ctx);
}

int ZavoSettings::updateCaptivePortalMaxWaitAndSave(const context* ctx, uint32_t minutes) {
  if (ctx == nullptr) return ERR_INTERNAL;
  ZavoSettings scratch;
  if (ctx->args.work_folder_path != nullptr) scratch.applyFiles(ctx->args.work_folder_path, ctx->account_id);
  const size_t i = rowOf("captive_portal_max_wait_minutes");
  v_.num[i] = isValidCaptivePortalMaxWaitMinutes(minutes) ? minutes : kCaptivePortalNotConfigured;
  if (scratch.v_.num[i] == v_.num[i]) return 0;
  scratch.v_.num[i] = v_.num[i];
  return scratch.save(ctx);
}

void ZavoSettings::log(int level) const {
  ZLOG(settings, 0, "settings_update_context");
  auto L = [&](const char* fmt, auto... a) { zavo_log_emit(&zavo_log_settings, level, "log", __LINE__, fmt, a...); };
  auto n = [&](const char* k) { return number(k); };
  auto t = [&](const char* k) { return v_.txt[rowOf(k)]; };
  L("%s", "========== zavo-lib settings ==========");
  L("enable_preflight_connectivity_test: %d", static_cast<int>(n("enable_preflight_connectivity_test")));
  L("segment_id: %u", static_cast<unsigned>(n("segment_id")));
  L("segment_uuid: <%s>", t("segment_uuid").c_str());
  L("steering_segment_url: <%s>", t("steering_segment_url").c_str());
  L("steering_geoinfo_url: <%s>", t("steering_geoinfo_url").c_str());
  L("steering_country_limitations_url: <%s>", t("steering_country_limitations_url").c_str());
  L("steering_report_path: %s", t("steering_report_path").c_str());
  L("steering_test_only: %s", tf(n("steering_test_only")));
  L("steering_sta_hardcoded: %s", tf(n("steering_sta_hardcoded")));
  L("steering_update_segment: %s", tf(n("steering_update_segment")));
  for (const char* k : {"steering_segment_update_interval_minutes", "steering_geoinfo_update_interval_minutes",
                        "steering_country_limitations_update_interval_minutes", "steering_candidates_per_location",
                        "steering_n_candidates", "steering_fixed_rtt"}) {
    L("%s: %u", k, static_cast<unsigned>(n(k)));
  }
  L("steering_enable_external_geoinfo_server: %d", static_cast<int>(n("steering_enable_external_geoinfo_server")));
  L("steering_country_prioritise_max_rtt: %u", static_cast<unsigned>(n("steering_country_prioritise_max_rtt")));
  L("steering_country_preferred_max_rtt_diff: %u", static_cast<unsigned>(n("steering_country_preferred_max_rtt_diff")));
  L("steering_distance_weight_0_to_100: %d", static_cast<int>(n("steering_distance_weight_0_to_100")));
  L("steering_penalty_ms_to_distance_km: %u", static_cast<unsigned>(n("steering_penalty_ms_to_distance_km")));
  L("steering_check_pop_geo_response: %s", tf(n("steering_check_pop_geo_response")));
  L("steering_probe_retries: %hhu", static_cast<unsigned char>(n("steering_probe_retries")));
  L("steering_udp_candidates_before_tcp_fallback: %hhu",
    static_cast<unsigned char>(n("steering_udp_candidates_before_tcp_fallback")));
  L("steering_reconnect_distance_km: %d", static_cast<int>(n("steering_reconnect_distance_km")));
  L("reconnect_on_distant_pop: %s", tf(n("reconnect_on_distant_pop")));
  L("keepalive_timeout_in_sec: %hhu", static_cast<unsigned char>(n("keepalive_timeout_in_sec")));
  L("keepalive_total_tries: %hhu", static_cast<unsigned char>(n("keepalive_total_tries")));
  L("enable_dummy_dns_for_pop_ip: %s", tf(n("enable_dummy_dns_for_pop_ip")));
  L("skip_cp_connectivity_error_enable: %s", tf(n("skip_cp_connectivity_error_enable")));
  L("dns_error_as_cp_enable: %s", tf(n("dns_error_as_cp_enable")));
  L("enable_connection_cache: %d", static_cast<int>(n("enable_connection_cache")));
  L("enable_connection_cache_gp: %d", static_cast<int>(n("enable_connection_cache_gp")));
  L("enable_connection_cache for CP: %d", static_cast<int>(n("enable_connection_cache_cp")));
  L("enable_connection_cache for CP gp: %d", static_cast<int>(n("enable_connection_cache_cp_gp")));
  L("connection_cache_validity_period: %u", static_cast<unsigned>(n("connection_cache_validity_period")));
  L("connection_cache_validity_period_gp: %u", static_cast<unsigned>(n("connection_cache_validity_period_gp")));
  const uint32_t cp = static_cast<uint32_t>(n("captive_portal_max_wait_minutes"));
  if (isValidCaptivePortalMaxWaitMinutes(cp)) {
    L("captive_portal_max_wait_minutes: %u", cp);
  } else {
    L("%s", "captive_portal_max_wait_minutes: not configured");
  }
  L("max_wait_on_running_collection_sec: %u", static_cast<unsigned>(n("max_wait_on_running_collection_sec")));
  L("dns_test_server_ips_mac: <%s>", t("dns_test_server_ips_mac").c_str());
  for (const char* k : {"ssl_want_write_retry_enable_tcp", "ssl_want_write_retry_enable_udp", "posture_spawn_process",
                        "sa_pop_selection_enabled"}) {
    L("%s: %s", k, tf(n(k)));
  }
  L("sa_pop_selection_interval_mins: %u", static_cast<unsigned>(n("sa_pop_selection_interval_mins")));
  for (const char* k : {"enable_tdt_login", "posture_config_change_report_only", "early_reauth_browser_enabled"}) {
    L("%s: %s", k, tf(n(k)));
  }
  L("early_reauth_before_expiry_sec: %u", static_cast<unsigned>(n("early_reauth_before_expiry_sec")));
  L("%s", "=======================================");
}

void ZavoSettings::jsonPrint(nlohmann::ordered_json& out) const {
  auto n = [&](const char* k) { return number(k); };
  auto b = [&](const char* k) { return number(k) != 0; };
  out["preflight_connectivity_test"] = n("enable_preflight_connectivity_test");
  nlohmann::ordered_json s;
  s["segment_id"] = n("segment_id");
  s["test_only"] = b("steering_test_only");
  s["sta_hardcoded"] = b("steering_sta_hardcoded");
  s["update_segment"] = b("steering_update_segment");
  s["segment_update_interval_minutes"] = n("steering_segment_update_interval_minutes");
  s["geoinfo_update_interval_minutes"] = n("steering_geoinfo_update_interval_minutes");
  s["geoinfo_update_interval_minutes_wifi"] = n("steering_geoinfo_update_interval_minutes_wifi");
  s["geoinfo_update_interval_minutes_cell"] = n("steering_geoinfo_update_interval_minutes_cell");
  s["country_limitations_update_interval_minutes"] = n("steering_country_limitations_update_interval_minutes");
  s["candidates_per_location"] = n("steering_candidates_per_location");
  s["candidates"] = n("steering_n_candidates");
  s["candidates_usa"] = n("steering_n_candidates_usa");
  s["fixed_rtt"] = n("steering_fixed_rtt");
  s["probe_retries"] = n("steering_probe_retries");
  s["udp_candidates_before_tcp_fallback"] = n("steering_udp_candidates_before_tcp_fallback");
  s["reconnect_distance_km"] = n("steering_reconnect_distance_km");
  out["steering"] = std::move(s);
  out["keepalive"] = {{"timeout_seconds", n("keepalive_timeout_in_sec")}, {"total_tries", n("keepalive_total_tries")}};
  nlohmann::ordered_json c;
  c["enabled"] = n("enable_connection_cache");
  c["enabled_gp"] = n("enable_connection_cache_gp");
  c["captive_portal_enabled"] = n("enable_connection_cache_cp");
  c["captive_portal_enabled_gp"] = n("enable_connection_cache_cp_gp");
  c["geoinfo_enabled"] = n("enable_connection_cache_geoinfo");
  c["geoinfo_enabled_gp"] = n("enable_connection_cache_geoinfo_gp");
  c["validity_period"] = n("connection_cache_validity_period");
  c["validity_period_gp"] = n("connection_cache_validity_period_gp");
  out["connection_cache"] = std::move(c);
  out["posture_spawn_process"] = b("posture_spawn_process");
  out["sa_pop_selection"] = {{"enabled", b("sa_pop_selection_enabled")},
                             {"interval_minutes", n("sa_pop_selection_interval_mins")}};
}

}  // namespace zavo::zavolib
