// Error names and texts, log-module registry and thresholds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_pb.h"

extern "C" int zavolib_c_header_check(void);

namespace {

TEST(CHeader, CompilesAsCAndHasAllSlots) { EXPECT_EQ(zavolib_c_header_check(), 0); }

struct Line {
  std::string module;
  int level;
  std::string text;
};
std::vector<Line> g_lines;

void sink(const log_desc* d, int level, const char*, int, const char* msg) {
  g_lines.push_back({d->name, level, msg});
}

TEST(Errors, NamesCriticalAndUserTexts) {
  EXPECT_STREQ(zavo_get_error_string(-31), "ERR_BLOCKED_PORT");
  EXPECT_STREQ(zavo_get_error_string(31), "ERR_BLOCKED_PORT");
  EXPECT_STREQ(zavo_get_error_string(110), "BAD_ERR_CODE");
  EXPECT_STREQ(zavo_get_error_string(101), "BAD_ERR_CODE");
  EXPECT_STREQ(zavo_get_error_string(109), "ERR_NETWORK_CHANGE_IN_PREFLIGHT");
  EXPECT_TRUE(error_verify_total_error_strings());

  EXPECT_TRUE(zavo_error_is_critical_error(-107));
  EXPECT_FALSE(zavo_error_is_critical_error(-31));
  EXPECT_TRUE(zavo_error_is_critical_error(-500));
  EXPECT_TRUE(zavo_error_is_critical_error(11));

  EXPECT_STREQ(zavo_get_err_str(-38), "No connectivity");
  EXPECT_STREQ(zavo_get_err_str(38), "No connectivity");
  EXPECT_STREQ(zavo_get_err_str(-110), "Error 401. Contact Support in Settings menu");
  EXPECT_STREQ(zavo_get_err_str(102), "No network connection. Please check your network and try again");
  EXPECT_STREQ(zavo_get_err_str(109), "Network changed during preflight");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
    register_log_desc(&zavo_log_connect);
  }
  void TearDown() override {
    unregister_log_desc(&zavo_log_connect);
    set_ld_level("connect", 1);
    zavo_log_connect.level = 1;
    set_file_log_level(1);
    zavo_register_log_file_callback(nullptr);
  }
};

TEST_F(LogTest, ModuleThresholdDropsLowerLevels) {
  ASSERT_EQ(set_ld_level("connect", 3), 0);
  ZLOG(connect, 1, "one %d", 1);
  ZLOG(connect, 2, "two");
  ZLOG(connect, 3, "three %s", "x");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].module, "connect");
  EXPECT_EQ(g_lines[0].text, "three x");
  EXPECT_EQ(set_ld_level("dtls_query_clnt", 3), -1);  // never registered
}

TEST_F(LogTest, FileLevelFiveSilencesEverything) {
  set_file_log_level(5);
  ZLOG(connect, 4, "error");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, RegisteringTwiceKeepsOneEntry) {
  register_log_desc(&zavo_log_connect);
  unregister_log_desc(&zavo_log_connect);
  // After one unregister the name is gone: set_ld_level no longer finds it.
  EXPECT_EQ(set_ld_level("connect", 2), -1);
  register_log_desc(&zavo_log_connect);
  EXPECT_EQ(set_ld_level("connect", 2), 0);
}

TEST_F(LogTest, LongLinesAreNotCut) {
  const std::string big(3000, 'a');
  ZLOG(connect, 4, "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.size(), 3000u);
}

TEST(Pb, EnumNamesAndBlobs) {
  // A small enumeration as protobuf-c generates it: AlwaysOnBypassMethod.
  static const ProtobufCEnumValue values[] = {{"BYPASS_CODE", "BYPASS_CODE", 0},
                                              {"USER_CONTROLLED", "USER_CONTROLLED", 1},
                                              {"RECOVERY_MODE", "RECOVERY_MODE", 2}};
  static const ProtobufCEnumValueIndex by_name[] = {{"BYPASS_CODE", 0}, {"RECOVERY_MODE", 2}, {"USER_CONTROLLED", 1}};
  static const ProtobufCIntRange ranges[] = {{0, 0}, {0, 3}};
  static const ProtobufCEnumDescriptor desc = {PROTOBUF_C__ENUM_DESCRIPTOR_MAGIC,
                                               "proto.AlwaysOnBypassMethod", "AlwaysOnBypassMethod",
                                               "AlwaysOnBypassMethod", "proto", 3, values, 3, by_name, 1, ranges,
                                               nullptr, nullptr, nullptr, nullptr};
  EXPECT_STREQ(pb_cstr_from_enum(1, &desc), "USER_CONTROLLED");
  EXPECT_STREQ(pb_cstr_from_enum(9, &desc), "UNKNOWN");
  int v = -1;
  EXPECT_EQ(pb_enum_from_cstr("RECOVERY_MODE", &desc, &v), 1);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(pb_enum_from_cstr("NOPE", &desc, &v), 0);
  EXPECT_EQ(pb_enum_from_cstr("BYPASS_CODE", &desc, nullptr), 0);

  uint8_t x[] = {1, 2}, y[] = {1, 2}, z[] = {1, 3};
  ProtobufCBinaryData a{2, x}, b{2, y}, c{2, z};
  EXPECT_TRUE(pb_bin_data_equal(&a, &a));
  EXPECT_TRUE(pb_bin_data_equal(&a, &b));
  EXPECT_FALSE(pb_bin_data_equal(&a, &c));
  EXPECT_FALSE(pb_bin_data_equal(&a, nullptr));
  EXPECT_TRUE(pb_bin_data_equal(nullptr, nullptr));
}

TEST(LogDeath, AssertStopsTheProcess) {
  EXPECT_DEATH(zavo_assert_failed("x", "fn", 1, "boom"), "");
}

}  // namespace
