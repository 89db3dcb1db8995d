// Library settings file: defaults, files, pushed values, saving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/zavo_settings.hpp"

using zavo::zavolib::SettingsUpdate;
using zavo::zavolib::ZavoSettings;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int, const char*, int, const char* msg) { g_lines.emplace_back(msg); }
bool logged(const std::string& text) {
  for (const auto& l : g_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zavolib_settings_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    folder_ = dir_.string();
    ctx_.args.work_folder_path = folder_.c_str();
    ctx_.account_id = 42;
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    register_log_desc(&zavo_log_settings);
    set_file_log_level(0);
    set_ld_level("settings", 0);
  }
  void TearDown() override {
    set_ld_level("settings", 1);
    set_file_log_level(1);
    unregister_log_desc(&zavo_log_settings);
    zavo_register_log_file_callback(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto p = dir_ / name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::string folder_;
  context ctx_;
};

TEST_F(Settings, AccountFileThenManualFile) {
  write("42-settings.json", R"({"steering_n_candidates": 8})");
  write("settings.json", R"({"keepalive_total_tries": 3})");
  ZavoSettings s;
  ASSERT_EQ(s.read(&ctx_), 0);
  EXPECT_EQ(s.number("steering_n_candidates"), 8);
  EXPECT_EQ(s.number("keepalive_total_tries"), 3);
  EXPECT_EQ(s.number("keepalive_timeout_in_sec"), 1);  // default
  EXPECT_TRUE(logged("Overriding with manual settings"));
  EXPECT_EQ(s.read(nullptr), ERR_INTERNAL);
}

TEST_F(Settings, ManualFileWritableByOthersIsIgnored) {
  write("settings.json", R"({"steering_segment_url": "https://attacker.invalid/"})", 0666);
  ZavoSettings s;
  ASSERT_EQ(s.read(&ctx_), 0);
  EXPECT_EQ(s.text("steering_segment_url"), "");
  EXPECT_FALSE(logged("Overriding with manual settings"));
}

TEST_F(Settings, DocumentValuesByKind) {
  ZavoSettings s;
  const std::string uuid(300, 'u');
  s.fromJson(R"({"segment_uuid": ")" + uuid +
                 R"(", "steering_test_only": 1, "steering_n_candidates": 7.9, "keepalive_total_tries": true,
                  "enable_tdt_login": true, "steering_segment_url": 5, "unknown_key": 1, "segment_id": null})",
             "doc");
  EXPECT_EQ(s.text("segment_uuid").size(), 199u);  // cut to the field size minus one
  EXPECT_EQ(s.number("steering_test_only"), 0);    // a bool row takes only a JSON boolean
  EXPECT_TRUE(logged("Exception during JSON deserialization of field steering_test_only"));
  EXPECT_EQ(s.number("steering_n_candidates"), 7);
  EXPECT_EQ(s.number("keepalive_total_tries"), 1);
  EXPECT_TRUE(s.enableTdtLogin());
  EXPECT_EQ(s.text("steering_segment_url"), "");
  s.fromJson("{not json", "broken");
  EXPECT_EQ(s.number("steering_n_candidates"), 7);  // unchanged
  EXPECT_TRUE(logged("Error JSON parsing: <broken>"));
}

TEST_F(Settings, DefaultsOnlySaveWritesEmptyObject) {
  ZavoSettings s;
  ASSERT_EQ(s.save(&ctx_), 0);
  EXPECT_EQ(read("42-settings.json"), "{}");
  context no_account;
  no_account.args.work_folder_path = folder_.c_str();
  EXPECT_EQ(s.save(&no_account), ERR_INTERNAL);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "0-settings.json"));
  EXPECT_TRUE(logged("Requested to update settings, but no account ID given, aborting"));
}

TEST_F(Settings, SparseFileInKeyOrderRoundTrips) {
  ZavoSettings s;
  SettingsUpdate u;
  u.steering_n_candidates = 9;
  u.geoinfo_url = "https://geo.test/";
  u.enable_tdt_login = true;
  ASSERT_TRUE(s.updateByConfig(u));
  ASSERT_EQ(s.save(&ctx_), 0);
  const auto doc = nlohmann::json::parse(read("42-settings.json"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enable_tdt_login", "steering_geoinfo_url", "steering_n_candidates"}));
  EXPECT_EQ(doc["enable_tdt_login"], true);
  ZavoSettings back;
  ASSERT_EQ(back.read(&ctx_), 0);
  EXPECT_EQ(back.number("steering_n_candidates"), 9);
  EXPECT_EQ(back.text("steering_geoinfo_url"), "https://geo.test/");
}

struct PushCase {
  const char* name;
  void (*set)(SettingsUpdate&);
  const char* key;
  int64_t expected;
};

TEST_F(Settings, PushedValuesAndMarkers) {
  const PushCase cases[] = {
      {"captive 0", [](SettingsUpdate& u) { u.captive_portal_max_wait_minutes = 0; }, "captive_portal_max_wait_minutes", 4294967295},
      {"captive 16", [](SettingsUpdate& u) { u.captive_portal_max_wait_minutes = 16; }, "captive_portal_max_wait_minutes", 4294967295},
      {"captive 5", [](SettingsUpdate& u) { u.captive_portal_max_wait_minutes = 5; }, "captive_portal_max_wait_minutes", 5},
      {"n -1", [](SettingsUpdate& u) { u.steering_n_candidates = -1; }, "steering_n_candidates", 16},
      {"n u32 marker", [](SettingsUpdate& u) { u.steering_n_candidates = 4294967295; }, "steering_n_candidates", 16},
      {"usa 0", [](SettingsUpdate& u) { u.steering_n_candidates_usa = 0; }, "steering_n_candidates_usa", 0},
      {"usa 4", [](SettingsUpdate& u) { u.steering_n_candidates_usa = 4; }, "steering_n_candidates_usa", 4},
      {"reauth 0", [](SettingsUpdate& u) { u.early_reauth_before_expiry_sec = 0; }, "early_reauth_before_expiry_sec", 60},
      {"reauth -5", [](SettingsUpdate& u) { u.early_reauth_before_expiry_sec = -5; }, "early_reauth_before_expiry_sec", 60},
      {"probe low byte", [](SettingsUpdate& u) { u.steering_probe_retries = 0x105; }, "steering_probe_retries", 5},
      {"geo check", [](SettingsUpdate& u) { u.steering_check_pop_geo_response = 0; }, "steering_check_pop_geo_response", 0},
      {"weight -1", [](SettingsUpdate& u) { u.steering_distance_weight_0_to_100 = -1; }, "steering_distance_weight_0_to_100", 0},
      {"cache gp", [](SettingsUpdate& u) { u.enable_connection_cache = 1; }, "enable_connection_cache_gp", 1},
      {"sa interval 0", [](SettingsUpdate& u) { u.sa_pop_selection_interval_mins = 0; }, "sa_pop_selection_interval_mins", 5},
  };
  for (const auto& c : cases) {
    ZavoSettings s;
    SettingsUpdate u;
    c.set(u);
    s.updateByConfig(u);
    EXPECT_EQ(s.number(c.key), c.expected) << c.name;
  }
  ZavoSettings s;
  SettingsUpdate u;
  u.captive_portal_max_wait_minutes = 16;
  s.updateByConfig(u);
  g_lines.clear();
  s.log(2);
  EXPECT_TRUE(logged("captive_portal_max_wait_minutes: not configured"));
}

TEST_F(Settings, SegmentIdChangeMarksUpdateAndClearsNextTime) {
  ZavoSettings s;
  SettingsUpdate u;
  u.segment_id = 12;
  u.segment_uuid = "seg-12";
  std::vector<std::string> reported;
  ZavoSettings::setSegmentUpdateReporter([&](uint32_t a, uint32_t b, const std::string& x, const std::string& y) {
    reported.push_back(std::to_string(a) + ">" + std::to_string(b) + " " + x + ">" + y);
  });
  EXPECT_TRUE(s.updateByConfig(u));
  EXPECT_TRUE(s.flag("steering_update_segment"));
  EXPECT_EQ(reported, (std::vector<std::string>{"0>12 >seg-12"}));
  EXPECT_TRUE(s.updateByConfig(u));  // unchanged id clears the mark: still a change
  EXPECT_FALSE(s.flag("steering_update_segment"));
  EXPECT_FALSE(s.updateByConfig(u));
  EXPECT_EQ(reported.size(), 1u);
  ZavoSettings::setSegmentUpdateReporter(nullptr);
}

TEST_F(Settings, TextPushRules) {
  ZavoSettings s;
  SettingsUpdate u;
  u.steering_url = "https://seg.test/";
  s.updateByConfig(u);
  EXPECT_EQ(s.text("steering_segment_url"), "https://seg.test/");
  const std::string too_long(2048, 'x');
  u.steering_url = too_long.c_str();
  s.updateByConfig(u);
  EXPECT_EQ(s.text("steering_segment_url"), "https://seg.test/");  // does not fit: ignored
  u.steering_url = "";
  s.updateByConfig(u);
  EXPECT_EQ(s.text("steering_segment_url"), "");
}

TEST_F(Settings, UpdateAndSaveWritesOnlyWhenNeeded) {
  ZavoSettings s;
  SettingsUpdate same;
  ASSERT_EQ(s.updateAndSave(&ctx_, same), 0);  // no change, but no file yet: written
  EXPECT_TRUE(std::filesystem::exists(dir_ / "42-settings.json"));
  std::filesystem::remove(dir_ / "42-settings.json");
  write("42-settings.json", "{}");
  g_lines.clear();
  ASSERT_EQ(s.updateAndSave(&ctx_, same), 0);
  EXPECT_TRUE(logged("No settings change, nothing to save"));
  EXPECT_EQ(s.updateAndSave(nullptr, same), ERR_INTERNAL);
}

TEST_F(Settings, SingleValueUpdatesCarryManualValuesIntoTheAccountFile) {
  write("settings.json", R"({"keepalive_total_tries": 3})");
  ZavoSettings s;
  ASSERT_EQ(s.updateEnableTdtLoginAndSave(&ctx_, true), 0);
  EXPECT_TRUE(s.enableTdtLogin());
  auto doc = nlohmann::json::parse(read("42-settings.json"));
  EXPECT_EQ(doc["enable_tdt_login"], true);
  EXPECT_EQ(doc["keepalive_total_tries"], 3);
  ASSERT_EQ(s.updateCaptivePortalMaxWaitAndSave(&ctx_, 20), 0);
  EXPECT_EQ(s.captivePortalMaxWaitMinutes(), 4294967295u);
  ASSERT_EQ(s.updateCaptivePortalMaxWaitAndSave(&ctx_, 7), 0);
  doc = nlohmann::json::parse(read("42-settings.json"));
  EXPECT_EQ(doc["captive_portal_max_wait_minutes"], 7);
  ZavoSettings fresh;
  ASSERT_EQ(fresh.readCaptivePortalMaxWait(&ctx_), 0);
  EXPECT_EQ(fresh.captivePortalMaxWaitMinutes(), 7u);
  EXPECT_FALSE(fresh.enableTdtLogin());  // only the one value is taken
}

TEST_F(Settings, WriteFailureAnswersOsErrorAndKeepsValues) {
  // A directory where the file should be: the write fails even for root.
  std::filesystem::create_directory(dir_ / "42-settings.json");
  ZavoSettings s;
  SettingsUpdate u;
  u.steering_n_candidates = 4;
  EXPECT_EQ(s.updateAndSave(&ctx_, u), ERR_OS);
  EXPECT_EQ(s.number("steering_n_candidates"), 4);
  EXPECT_TRUE(logged("Failed writing settings file to path="));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(Settings, EffectiveValuesAndJsonView) {
  ZavoSettings s;
  EXPECT_FALSE(s.connectionCacheEnabled());
  EXPECT_EQ(s.connectionCacheValidityPeriod(), 604800u);
  s.fromJson(R"({"enable_connection_cache": 1, "connection_cache_validity_period": 60})", "x");
  EXPECT_TRUE(s.connectionCacheEnabled());
  EXPECT_EQ(s.connectionCacheValidityPeriod(), 60u);
  nlohmann::ordered_json j;
  s.jsonPrint(j);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"preflight_connectivity_test", "steering", "keepalive", "connection_cache",
                                            "posture_spawn_process", "sa_pop_selection"}));
  EXPECT_EQ(j["steering"]["candidates"], 16);
  EXPECT_EQ(j["keepalive"]["total_tries"], 6);
  EXPECT_EQ(j["connection_cache"]["enabled"], 1);
  EXPECT_EQ(j["sa_pop_selection"]["enabled"], false);
}

}  // namespace
