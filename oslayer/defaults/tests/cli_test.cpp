// zavo-defaults, run as a program.
#include "zavo/defaults/defaults.hpp"
#include "zavo/paths/test_root.hpp"

#include <zavo/testing/child.hpp>

#include <gtest/gtest.h>

using zavo::testing::run;
namespace plist = zavo::plist;

namespace {
const std::string kTool = ZAVO_BINARY_DIR "/bin/zavo-defaults";

struct Case {
  std::vector<std::string> typeAndValue;
  plist::Value stored;
  std::string printed;
};
}  // namespace

TEST(ZavoDefaultsTool, WritesEachTypeAndReadsItBack) {
  zavo::paths::ScopedTestRoot root;
  const Case cases[] = {
      {{"plain text"}, plist::Value("plain text"), "plain text"},
      {{"-string", "42"}, plist::Value("42"), "42"},
      {{"-int", "-7"}, plist::Value(-7), "-7"},
      {{"-integer", "18446744073709551615"}, plist::Value(UINT64_MAX), "18446744073709551615"},
      {{"-float", "2.5"}, plist::Value(2.5), "2.5"},
      {{"-float", "3"}, plist::Value(3.0), "3.0"},
      {{"-bool", "YES"}, plist::Value(true), "true"},
      {{"-boolean", "0"}, plist::Value(false), "false"},
      {{"-date", "2026-12-17T10:40:07Z"}, plist::Value(*plist::Date::fromISO8601("2026-12-17T10:40:07Z")),
       R"({"$date":"2026-12-17T10:40:07Z"})"},
      {{"-data", "00fF10"}, plist::Value(plist::Data{0, 0xff, 0x10}), R"({"$data":"AP8Q"})"},
      {{"-array", R"(["a",1])"}, plist::Value(plist::Array{plist::Value("a"), plist::Value(1)}),
       "[\n  \"a\",\n  1\n]"},
      {{"-dict", R"({"k":{"$data":"AQ=="}})"}, plist::Value(plist::Dictionary{{"k", plist::Value(plist::Data{1})}}),
       "{\n  \"k\": {\n    \"$data\": \"AQ==\"\n  }\n}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kTool, "write", "QX7WD2RM5T.group", "key"};
    argv.insert(argv.end(), c.typeAndValue.begin(), c.typeAndValue.end());
    auto w = run(argv);
    ASSERT_EQ(w.status, 0) << c.typeAndValue[0] << ": " << w.err;
    EXPECT_EQ(zavo::defaults::Suite("QX7WD2RM5T.group").object("key"), c.stored) << c.typeAndValue[0];
    auto r = run({kTool, "read", "QX7WD2RM5T.group", "key"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.printed + "\n") << c.typeAndValue[0];
  }
}

TEST(ZavoDefaultsTool, ReadsSuitesAndDeletes) {
  zavo::paths::ScopedTestRoot root;
  zavo::defaults::Suite s("one");
  s.set("a", plist::Value(1));
  s.set("b", plist::Value("x"));
  zavo::defaults::Suite("two").set("c", plist::Value(true));
  zavo::defaults::Suite("one", zavo::defaults::Suite::Scope::standard).set("std", plist::Value(5));

  auto one = run({kTool, "read", "one"});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(plist::Value::fromJSON(one.out), plist::Value(s.dictionaryRepresentation()));
  auto all = run({kTool, "read"});
  ASSERT_EQ(all.status, 0);
  auto allValue = plist::Value::fromJSON(all.out);
  EXPECT_EQ(allValue.asDictionary()->size(), 2u);
  EXPECT_EQ(allValue.asDictionary()->at("two"), plist::Value(plist::Dictionary{{"c", plist::Value(true)}}));
  auto standard = run({kTool, "-standard", "read", "one", "std"});
  EXPECT_EQ(standard.out, "5\n");

  EXPECT_EQ(run({kTool, "delete", "one", "a"}).status, 0);
  EXPECT_EQ(s.object("a"), std::nullopt);
  auto missing = run({kTool, "read", "one", "a"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos);
}

TEST(ZavoDefaultsTool, BadInputIsAnErrorOnStderr) {
  zavo::paths::ScopedTestRoot root;
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"write", "s", "k"}, 2},
      {{"write", "s", "k", "-weird", "1"}, 2},
      {{"write", "s", "k", "-int", "12x"}, 1},
      {{"write", "s", "k", "-int", "99999999999999999999"}, 1},
      {{"write", "s", "k", "-int", ""}, 1},
      {{"write", "s", "k", "-float", "abc"}, 1},
      {{"write", "s", "k", "-bool", "maybe"}, 1},
      {{"write", "s", "k", "-date", "tomorrow"}, 1},
      {{"write", "s", "k", "-data", "abc"}, 1},
      {{"write", "s", "k", "-data", "zz"}, 1},
      {{"write", "s", "k", "-dict", "[1]"}, 1},
      {{"write", "s", "k", "-array", "{"}, 1},
      {{"write", "../s", "k", "v"}, 1},
      {{"write", "s", "", "v"}, 1},
      {{"read", "s", "k", "extra"}, 2},
  };
  for (const auto& [args, status] : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, status) << testing::PrintToString(args);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("zavo-defaults: "), std::string::npos) << testing::PrintToString(args);
  }
  EXPECT_EQ(zavo::defaults::Suite("s").dictionaryRepresentation().size(), 0u);
}
