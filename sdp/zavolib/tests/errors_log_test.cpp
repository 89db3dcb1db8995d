// Error names and texts, log-module registry and thresholds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace {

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

TEST(LogDeath, AssertStopsTheProcess) {
  EXPECT_DEATH(zavo_assert_failed("x", "fn", 1, "boom"), "");
}

}  // namespace
