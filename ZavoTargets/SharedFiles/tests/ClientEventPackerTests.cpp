#include <SharedFiles/zavo_client_event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client_notifications.pb-c.h"

namespace {

namespace fs = std::filesystem;

struct Packed {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~Packed() { zavo_client_event_free(data); }
};

using Decoded = std::unique_ptr<Proto__ClientNotifications__ClientNotifications, void (*)(
                                                                                     Proto__ClientNotifications__ClientNotifications*)>;

Decoded decode(const Packed& p) {
  return Decoded(proto__client_notifications__client_notifications__unpack(nullptr, p.size, p.data),
                 [](Proto__ClientNotifications__ClientNotifications* m) {
                   if (m) proto__client_notifications__client_notifications__free_unpacked(m, nullptr);
                 });
}

// protoc's text form of the packed bytes.
std::string protocDecode(const Packed& p) {
  fs::path file = fs::temp_directory_path() / ("client-event-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(p.data), static_cast<long>(p.size));
  std::string cmd = std::string(ZAVO_PROTOC) + " --proto_path=" + ZAVO_PROTO_DIR +
                    " --decode=proto.client_notifications.ClientNotifications client_notifications.proto < " +
                    file.string();
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << cmd;
  }
  fs::remove(file);
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

zavo_client_event_record common() {
  zavo_client_event_record r{};
  r.account_id = 1001;
  r.user_id = 7;
  r.device_id = 0x1122334455667788ull;
  r.os_type = "Linux";
  r.os_version = "12.4.0";
  r.client_build_num_str = "5.12.3.1234";
  r.client_build_number_major = 5;
  r.client_build_number_minor = 12;
  r.client_build_number_patch = 3;
  r.client_build_number_build = 1234;
  r.current_state = 1;
  r.epoch_time_ms = 1700000000123ull;
  return r;
}

TEST(ClientEventPacker, UploadLogsEventDecodesToOneEventWithOneExtraData) {
  auto r = common();
  r.upload_reference_id = 0;  // every numeric upload field 0: still on the wire
  Packed p;
  ASSERT_TRUE(zavo_client_event_pack_upload_logs_status(&r, &p.data, &p.size));
  ASSERT_GT(p.size, 0u);
  std::string text = protocDecode(p);
  EXPECT_EQ(count(text, "events {"), 1u) << text;
  EXPECT_EQ(count(text, "extra_data {"), 1u) << text;
  EXPECT_NE(text.find("event_type: UPLOAD_LOGS_STATUS"), std::string::npos) << text;
  EXPECT_NE(text.find("account_id: 1001"), std::string::npos);
  EXPECT_NE(text.find("epoch_time_ms: 1700000000123"), std::string::npos);
  EXPECT_NE(text.find("upload_url: \"\""), std::string::npos) << text;  // null sent as empty
  EXPECT_NE(text.find("curl_error: \"\""), std::string::npos);

  auto m = decode(p);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->n_events, 1u);
  ASSERT_EQ(m->events[0]->n_extra_data, 1u);
  auto* d = m->events[0]->extra_data[0]->upload_logs_event_data;
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has_source && d->has_state && d->has_error_code && d->has_reference_id);
  EXPECT_EQ(d->reference_id, 0u);
  EXPECT_EQ(m->events[0]->extra_data[0]->upgrade_event_data, nullptr);
  EXPECT_FALSE(m->events[0]->has_prev_state);
  EXPECT_STREQ(m->client_build_num_str, "5.12.3.1234");
  EXPECT_EQ(m->client_build_number_build, 1234u);
  EXPECT_EQ(m->device_id, 0x1122334455667788ull);
}

TEST(ClientEventPacker, UpgradeFailureEvent) {
  auto r = common();
  r.os_type = nullptr;  // sent as the empty text
  r.upgrade_event_type = ZAVO_CLIENT_EVENT_UPGRADE_EVENT_FAILURE;
  r.upgrade_failure_type = 2;
  r.upgrade_version = "5.13.0";
  r.upgrade_details = "";  // empty: not sent
  Packed p;
  ASSERT_TRUE(zavo_client_event_pack_upgrade(&r, &p.data, &p.size));
  std::string text = protocDecode(p);
  EXPECT_EQ(count(text, "events {"), 1u) << text;
  EXPECT_EQ(count(text, "extra_data {"), 1u);
  EXPECT_NE(text.find("event_type: UPGRADE_EVENT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("upgrade_event_type: UPGRADE_EVENT_FAILURE"), std::string::npos);
  EXPECT_NE(text.find("upgrade_failure_type:"), std::string::npos);
  EXPECT_NE(text.find("os_type: \"\""), std::string::npos);

  auto m = decode(p);
  ASSERT_TRUE(m);
  auto* d = m->events[0]->extra_data[0]->upgrade_event_data;
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has_upgrade_failure_type);
  EXPECT_EQ(d->upgrade_failure_type, 2);
  EXPECT_STREQ(d->upgrade_version, "5.13.0");
  EXPECT_EQ(d->upgrade_details, nullptr);
  EXPECT_EQ(d->upgrade_download_url, nullptr);
  EXPECT_EQ(d->upgrade_mode_old, nullptr);
}

TEST(ClientEventPacker, FailureTypeOnlyWithFailureEvents) {
  auto r = common();
  r.upgrade_event_type = 4;
  r.upgrade_failure_type = 2;
  Packed p;
  ASSERT_TRUE(zavo_client_event_pack_upgrade(&r, &p.data, &p.size));
  auto m = decode(p);
  ASSERT_TRUE(m);
  auto* d = m->events[0]->extra_data[0]->upgrade_event_data;
  EXPECT_TRUE(d->has_upgrade_event_type);
  EXPECT_FALSE(d->has_upgrade_failure_type);
}

TEST(ClientEventPacker, MissingArgumentsAnswerFalse) {
  auto r = common();
  uint8_t* buf = reinterpret_cast<uint8_t*>(0x1);
  size_t size = 99;
  EXPECT_FALSE(zavo_client_event_pack_upload_logs_status(nullptr, &buf, &size));
  EXPECT_EQ(size, 99u);  // untouched
  EXPECT_FALSE(zavo_client_event_pack_upload_logs_status(&r, nullptr, &size));
  EXPECT_FALSE(zavo_client_event_pack_upgrade(&r, &buf, nullptr));
  EXPECT_FALSE(zavo_client_event_pack_upgrade(nullptr, &buf, &size));
  EXPECT_FALSE(zavo_client_event_pack(&r, 35, nullptr, &buf, &size));
  zavo_client_event_free(nullptr);
}

}  // namespace
