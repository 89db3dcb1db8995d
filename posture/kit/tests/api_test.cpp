// The four exported calls of libzavo_posture_kit.so, as the worker and the
// helper use them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/posture/kit.h>

#include "fixture.hpp"

namespace zavo::posture::kit {
namespace {

using nlohmann::json;
using test::FixtureTree;

std::wstring wide(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w.push_back(c);
  return w;
}

struct Call {
  int code;
  std::string text;
};

Call take(int code, wchar_t* out) {
  std::string s;
  for (const wchar_t* p = out; p && *p; ++p) {
    EXPECT_LT(static_cast<uint32_t>(*p), 128u) << "answers are ASCII";
    s.push_back(static_cast<char>(*p));
  }
  zavo_posture_kit_free(out);
  return {code, s};
}

Call setup(const json& config) {
  wchar_t* out = nullptr;
  int rc = zavo_posture_kit_setup(wide(json{{"config", config}}.dump()).c_str(), &out);
  return take(rc, out);
}

Call invoke(const std::string& request) {
  wchar_t* out = nullptr;
  int rc = zavo_posture_kit_invoke(wide(request).c_str(), &out);
  return take(rc, out);
}

class KitApi : public ::testing::Test {
 protected:
  void TearDown() override { zavo_posture_kit_teardown(); }
  FixtureTree tree;
  json config() const {
    return {{"enable_pretty_print", false}, {"online_mode", false},
            {"catalog", test::shippedCatalogCopy(tree.root()).string()}, {"root", tree.root().string()}};
  }
};

TEST_F(KitApi, LifecycleCodesAndVersion) {
  Call early = invoke(R"({"input": {"method": 0, "category": 5}})");
  EXPECT_EQ(early.code, ZAVO_POSTURE_KIT_E_NOT_SET_UP);
  EXPECT_NE(early.text.find("not set up"), std::string::npos);
  EXPECT_EQ(zavo_posture_kit_teardown(), ZAVO_POSTURE_KIT_E_NOT_SET_UP);

  Call s = setup(config());
  ASSERT_EQ(s.code, 0) << s.text;
  json answer = json::parse(s.text);
  std::string version = answer["configs"][0]["version"];
  EXPECT_NE(version.find(" catalog 1"), std::string::npos) << version;
  EXPECT_EQ(setup(config()).code, ZAVO_POSTURE_KIT_E_ALREADY_SET_UP);

  Call list = invoke("{ \"input\" : { \"method\" : 0, \"category\" : 11 } }");
  ASSERT_EQ(list.code, 0) << list.text;
  EXPECT_EQ(json::parse(list.text)["result"]["detected_products"], json::array());
  Call bad = invoke("{ nope");
  EXPECT_EQ(bad.code, ZAVO_POSTURE_KIT_E_BAD_JSON);
  EXPECT_EQ(json::parse(bad.text)["error"]["code"], ZAVO_POSTURE_KIT_E_BAD_JSON);

  EXPECT_EQ(zavo_posture_kit_teardown(), 0);
  EXPECT_EQ(zavo_posture_kit_teardown(), ZAVO_POSTURE_KIT_E_NOT_SET_UP);
  EXPECT_EQ(invoke(R"({"input": {"method": 0, "category": 5}})").code, ZAVO_POSTURE_KIT_E_NOT_SET_UP);
}

TEST_F(KitApi, SetupRefusals) {
  json c = config();
  c["online_mode"] = "no";
  EXPECT_EQ(setup(c).code, ZAVO_POSTURE_KIT_E_BAD_CONFIG);
  c = config();
  c["root"] = "relative";
  EXPECT_EQ(setup(c).code, ZAVO_POSTURE_KIT_E_BAD_CONFIG);
  auto raw = [](const wchar_t* doc) {
    wchar_t* out = nullptr;
    int rc = zavo_posture_kit_setup(doc, &out);
    EXPECT_NE(out, nullptr) << "a failure answers with a description too";
    return take(rc, out).code;
  };
  EXPECT_EQ(raw(L"[1]"), ZAVO_POSTURE_KIT_E_BAD_CONFIG);
  const wchar_t surrogate[] = {L'{', static_cast<wchar_t>(0xD800), L'}', 0};
  EXPECT_EQ(raw(surrogate), ZAVO_POSTURE_KIT_E_BAD_JSON);
  EXPECT_EQ(zavo_posture_kit_setup(L"{}", nullptr), ZAVO_POSTURE_KIT_E_INVALID_ARGUMENT);

  c = config();
  tree.write("/dup.json", R"({"catalog_version": 1, "products": [
      {"category": 5, "signature": 1, "vendor": {"id": 1, "name": "V"}, "product": {"id": 2, "name": "A"}, "packages": ["a"]},
      {"category": 5, "signature": 1, "vendor": {"id": 1, "name": "V"}, "product": {"id": 3, "name": "B"}, "packages": ["b"]}]})");
  c["catalog"] = tree.at("/dup.json").string();
  Call dup = setup(c);
  EXPECT_EQ(dup.code, ZAVO_POSTURE_KIT_E_CATALOG_INVALID);
  EXPECT_NE(dup.text.find("duplicate signature"), std::string::npos) << dup.text;
  if (::geteuid() == 0) {
    c = config();
    std::filesystem::permissions(c["catalog"].get<std::string>(), std::filesystem::perms(0666));
    EXPECT_EQ(setup(c).code, ZAVO_POSTURE_KIT_E_CATALOG_UNTRUSTED);
  }
  // Nothing was set up by any of these.
  EXPECT_EQ(zavo_posture_kit_teardown(), ZAVO_POSTURE_KIT_E_NOT_SET_UP);
}

TEST_F(KitApi, DefaultCatalogFollowsTheInstallationRoot) {
  paths::ScopedTestRoot root;
  FixtureTree installed;
  auto dir = root.path() / "opt/zavo/share/posture";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(test::shippedCatalogCopy(installed.root()), dir / "catalog.json");
  Call s = setup({{"enable_pretty_print", false}, {"online_mode", false}, {"root", tree.root().string()}});
  EXPECT_EQ(s.code, 0) << s.text;
}

TEST_F(KitApi, PrettyPrintIsStillOneParsableDocument) {
  json c = config();
  c["enable_pretty_print"] = true;
  ASSERT_EQ(setup(c).code, 0);
  Call list = invoke(R"({"input": {"method": 0, "category": 11}})");
  EXPECT_NE(list.text.find('\n'), std::string::npos);
  EXPECT_TRUE(json::parse(list.text)["result"]["detected_products"].is_array());
}

TEST_F(KitApi, CallsFromManyThreads) {
  tree.installed({{"clamav-daemon", "1.4.6"}, {"apt", "2.6.1"}});
  tree.process(10, "/usr/sbin/clamd");
  ASSERT_EQ(setup(config()).code, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        Call c = (n + i) % 2 ? invoke(R"({"input": {"method": 101, "signature": 501}})")
                             : invoke(R"({"input": {"method": 0, "category": 5}})");
        if (c.code != 0) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Call running = invoke(R"({"input": {"method": 101, "signature": 501}})");
  EXPECT_EQ(json::parse(running.text)["result"]["running"], true);
}

}  // namespace
}  // namespace zavo::posture::kit
