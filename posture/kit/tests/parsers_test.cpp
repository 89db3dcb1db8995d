#include <gtest/gtest.h>

#include "errors.hpp"
#include "parsers.hpp"

namespace zavo::posture::kit {
namespace {

int codeOf(auto f) {
  try {
    f();
  } catch (const KitError& e) {
    return e.code();
  }
  return 0;
}

TEST(DpkgStatus, InstalledStatesVersionsAndArchitectures) {
  auto db = parseDpkgStatus(
      "Package: clamav-daemon\nStatus: install ok installed\nVersion: 1.4.6+dfsg-0+deb12u1\n"
      "Description: x\n multi\n .\n line\n\n"
      "Package: ufw\nStatus: deinstall ok config-files\nVersion: 0.36.2-1\n\n"
      "Package: held\nStatus: hold ok installed\nVersion: 2\n\n\n"
      "Package: broken\nStatus: install reinstreq half-installed\nVersion: 3\n\n"
      "Package: libfoo\nArchitecture: i386\nStatus: deinstall ok not-installed\nVersion: 1\n\n"
      "Package: libfoo\nArchitecture: amd64\nStatus: install ok installed\nVersion: 9\n");
  EXPECT_TRUE(db.at("clamav-daemon").installed);
  EXPECT_EQ(db.at("clamav-daemon").version, "1.4.6+dfsg-0+deb12u1");
  EXPECT_FALSE(db.at("ufw").installed);
  EXPECT_TRUE(db.at("held").installed);
  EXPECT_FALSE(db.at("broken").installed);
  EXPECT_TRUE(db.at("libfoo").installed);
  EXPECT_EQ(db.at("libfoo").version, "9");
}

TEST(DpkgStatus, MalformedFilesAreUnreadableNotEmpty) {
  for (const char* bad : {"Package: a\nthis is no field\n", " continuation first\n", "Status: install ok installed\n\n",
                          "Package: a\nPackage: b\n", "Package: BAD_NAME\n"})
    EXPECT_EQ(codeOf([&] { parseDpkgStatus(bad); }), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE) << bad;
  EXPECT_EQ(codeOf([] { parseDpkgStatus(std::string(70000, 'x')); }), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
  EXPECT_TRUE(parseDpkgStatus("").empty());
}

TEST(Mountinfo, FieldsEscapesAndOptionalTags) {
  auto m = parseMountinfo(
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "37 35 253:1 / /media/my\\040disk rw - ext4 /dev/mapper/vg-home rw\n"
      "38 35 0:22 / /proc rw,nosuid - proc proc rw\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].major, 98u);
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[0].fsType, "ext3");
  EXPECT_EQ(m[0].source, "/dev/root");
  EXPECT_EQ(m[1].mountPoint, "/media/my disk");
  EXPECT_EQ(m[1].minor, 1u);
  EXPECT_EQ(unescapeMountField("a\\134b\\011\\0"), "a\\b\t\\0");
}

TEST(Mountinfo, MalformedLinesFail) {
  for (const char* bad : {"36 35 98:0 / /x rw - ext4\n", "36 35 98:0 / /x rw shared:1 ext4 /dev/sda rw x y\n",
                          "36 35 9x:0 / /x rw - ext4 /dev/sda rw\n", "36 35 98:99999999999 / /x rw - ext4 /dev/sda rw\n",
                          "36 35 98:0 / relative rw - ext4 /dev/sda rw\n"})
    EXPECT_EQ(codeOf([&] { parseMountinfo(bad); }), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE) << bad;
}

TEST(AptConfig, FlatNestedOverridesAndClear) {
  AptConfig c;
  parseAptConfig(
      "// comment\n# another\nAPT::Periodic::Update-Package-Lists \"1\";\n"
      "/* block\n comment */ APT { Periodic { Unattended-Upgrade \"0\"; Verbose \"2\"; }; };\n"
      "Unattended-Upgrade::Origins-Pattern { \"origin=Debian\"; };\n", c);
  parseAptConfig("apt::periodic::unattended-upgrade \"1\";\n#clear APT::Periodic::Verbose;\n", c);
  EXPECT_EQ(c["apt::periodic::update-package-lists"], "1");
  EXPECT_EQ(c["apt::periodic::unattended-upgrade"], "1");
  EXPECT_EQ(c.count("apt::periodic::verbose"), 0u);
}

TEST(AptConfig, SyntaxErrorsFail) {
  for (const char* bad : {"APT::X \"1\"", "APT { X \"1\";", "}", "APT::X \"unterminated;", "/* open", "APT::X \"1\" \"2\";"}) {
    AptConfig c;
    EXPECT_EQ(codeOf([&] { parseAptConfig(bad, c); }), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE) << bad;
  }
}

TEST(KeyValueFile, QuotesCommentsAndBlanks) {
  auto kv = parseKeyValueFile("# ufw\nENABLED=yes\nLOGLEVEL = 'low'\nX=\"a b\"\nnot an assignment\n");
  EXPECT_EQ(kv["ENABLED"], "yes");
  EXPECT_EQ(kv["LOGLEVEL"], "low");
  EXPECT_EQ(kv["X"], "a b");
}

// Rulesets as `nft -j list ruleset` prints them.
std::string ruleset(const std::string& items) { return R"({"nftables":[{"metainfo":{"version":"1.0.6"}},)" + items + "]}"; }
std::string table(const char* fam, const char* name) {
  return std::string(R"({"table":{"family":")") + fam + R"(","name":")" + name + R"(","handle":1}})";
}
std::string base(const char* fam, const char* tab, const char* name, const char* hook, const char* policy) {
  return std::string(R"({"chain":{"family":")") + fam + R"(","table":")" + tab + R"(","name":")" + name +
         R"(","handle":1,"type":"filter","hook":")" + hook + R"(","prio":0,"policy":")" + policy + R"("}})";
}
std::string chain(const char* tab, const char* name) {
  return std::string(R"({"chain":{"family":"inet","table":")") + tab + R"(","name":")" + name + R"(","handle":2}})";
}
std::string rule(const char* tab, const char* ch, const std::string& expr) {
  return std::string(R"({"rule":{"family":"inet","table":")") + tab + R"(","chain":")" + ch + R"(","handle":3,"expr":[)" +
         expr + "]}}";
}

TEST(NftRuleset, InputFilteringTable) {
  auto any = [](auto&, auto&) { return true; };
  struct Case {
    const char* name;
    std::string json;
    bool filtered;
  } cases[] = {
      {"policy drop", ruleset(table("inet", "t") + "," + base("inet", "t", "in", "input", "drop")), true},
      {"empty", ruleset(R"({"metainfo":{}})"), false},
      {"accept only", ruleset(table("inet", "t") + "," + base("inet", "t", "in", "input", "accept") + "," +
                              rule("t", "in", R"({"accept":null})")), false},
      {"reject via jump", ruleset(table("inet", "t") + "," + base("inet", "t", "in", "input", "accept") + "," +
                                  chain("t", "c") + "," + rule("t", "in", R"({"jump":{"target":"c"}})") + "," +
                                  rule("t", "c", R"({"reject":{"type":"icmpx","expr":"port-unreachable"}})")), true},
      {"drop in a vmap", ruleset(table("inet", "t") + "," + base("inet", "t", "in", "input", "accept") + "," +
                                 rule("t", "in", R"({"vmap":{"key":{},"data":{"set":[[1,{"drop":null}]]}}})")), true},
      {"jump cycle without drop", ruleset(table("inet", "t") + "," + base("inet", "t", "in", "input", "accept") + "," +
                                          chain("t", "a") + "," + chain("t", "b") + "," +
                                          rule("t", "in", R"({"jump":{"target":"a"}})") + "," +
                                          rule("t", "a", R"({"goto":{"target":"b"}})") + "," +
                                          rule("t", "b", R"({"jump":{"target":"a"}})")), false},
      {"output hook drop", ruleset(table("inet", "t") + "," + base("inet", "t", "out", "output", "drop")), false},
      {"netdev ingress drop", ruleset(table("netdev", "t") + "," + base("netdev", "t", "in", "input", "drop")), false},
      {"iptables-nft REJECT", ruleset(table("inet", "t") + "," + base("inet", "t", "in", "input", "accept") + "," +
                                      rule("t", "in", R"({"xt":{"type":"target","name":"REJECT"}})")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(inputIsFiltered(parseNftRuleset(c.json), any), c.filtered) << c.name;
}

TEST(NftRuleset, JumpDepthIsBounded) {
  std::string items = table("inet", "t") + "," + base("inet", "t", "in", "input", "accept") + "," + chain("t", "c0") +
                      "," + rule("t", "in", R"({"jump":{"target":"c0"}})");
  for (int i = 0; i < 40; ++i) {
    std::string a = "c" + std::to_string(i), b = "c" + std::to_string(i + 1);
    items += "," + chain("t", b.c_str()) + "," + rule("t", a.c_str(), R"({"jump":{"target":")" + b + R"("}})");
  }
  items += "," + rule("t", "c40", R"({"drop":null})");
  EXPECT_FALSE(inputIsFiltered(parseNftRuleset(ruleset(items)), [](auto&, auto&) { return true; }));
  EXPECT_EQ(codeOf([] { parseNftRuleset("{\"nope\": 1}"); }), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
  EXPECT_EQ(codeOf([] { parseNftRuleset("not json"); }), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
}

}  // namespace
}  // namespace zavo::posture::kit
