#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "catalog.hpp"
#include "errors.hpp"
#include "fixture.hpp"

namespace zavo::posture::kit {
namespace {

using nlohmann::json;

json entry(int64_t sig, int64_t productId = 9001) {
  return {{"category", 5},
          {"signature", sig},
          {"vendor", {{"id", 1}, {"name", "V"}}},
          {"product", {{"id", productId}, {"name", "P"}}},
          {"packages", {"p"}}};
}

int refusal(const json& doc) {
  try {
    parseCatalog(doc.dump());
  } catch (const KitError& e) {
    return e.code();
  }
  return 0;
}

TEST(Catalog, ShippedCatalogLoads) {
  test::FixtureTree t;
  Catalog c = loadCatalog(test::shippedCatalogCopy(t.root()), true);
  EXPECT_GE(c.version, 1);
  std::vector<std::string> names;
  for (const auto& p : c.products) names.push_back(p.productName);
  EXPECT_EQ(names, (std::vector<std::string>{"ClamAV", "nftables", "iptables", "ufw", "firewalld", "dm-crypt/LUKS", "APT",
                                             "unattended-upgrades"}));
}

TEST(Catalog, RefusalTable) {
  auto base = [] { return json{{"catalog_version", 3}, {"products", {entry(1), entry(2, 9002)}}}; };
  struct Case {
    const char* name;
    json doc;
  };
  std::vector<Case> cases;
  { json d = base(); d["products"][1]["signature"] = 1; cases.push_back({"duplicate signature", d}); }
  { json d = base(); d["products"][0]["product"]["id"] = 3617; cases.push_back({"reserved product id", d}); }
  { json d = base(); d["products"][0]["signature"] = 0; cases.push_back({"zero signature", d}); }
  { json d = base(); d["products"][0]["vendor"]["id"] = 0; cases.push_back({"zero vendor id", d}); }
  { json d = base(); d["products"][0]["category"] = 4; cases.push_back({"unknown category", d}); }
  { json d = base(); d["products"][0]["detector"] = "ufw"; cases.push_back({"detector outside its category", d}); }
  { json d = base(); d["products"][0]["executables"] = {"relative/path"}; cases.push_back({"relative path", d}); }
  { json d = base(); d["products"][0].erase("packages"); cases.push_back({"nothing to detect by", d}); }
  { json d = base(); d["products"][0]["product"]["name"] = ""; cases.push_back({"empty name", d}); }
  { json d = base(); d["catalog_version"] = "3"; cases.push_back({"version as text", d}); }
  { json d = base(); d.erase("products"); cases.push_back({"no products", d}); }
  for (const auto& c : cases) EXPECT_EQ(refusal(c.doc), ZAVO_POSTURE_KIT_E_CATALOG_INVALID) << c.name;
  EXPECT_EQ(refusal(base()), 0);
  EXPECT_EQ(parseCatalog(base().dump()).version, 3);
}

TEST(Catalog, FileMustBeRootOwnedAndNotWritableByOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  test::FixtureTree t;
  auto file = test::shippedCatalogCopy(t.root());
  auto codeFor = [&](bool check) {
    try {
      loadCatalog(file, check);
    } catch (const KitError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(codeFor(true), 0);
  std::filesystem::permissions(file, std::filesystem::perms(0664));
  EXPECT_EQ(codeFor(true), ZAVO_POSTURE_KIT_E_CATALOG_UNTRUSTED);
  EXPECT_EQ(codeFor(false), 0);
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(codeFor(true), ZAVO_POSTURE_KIT_E_CATALOG_UNTRUSTED);
  EXPECT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(codeFor(true), 0);
  try {
    loadCatalog(t.root() / "missing.json", true);
    ADD_FAILURE();
  } catch (const KitError& e) {
    EXPECT_EQ(e.code(), ZAVO_POSTURE_KIT_E_CATALOG_INVALID);
  }
}

}  // namespace
}  // namespace zavo::posture::kit
