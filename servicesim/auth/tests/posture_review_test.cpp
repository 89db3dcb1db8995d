// The service's reading of posture reports: names from the posture kit's
// shipped catalog, catalog versions, and a policy the verdict follows.
#include <gtest/gtest.h>

#include <zavo/servicesim/auth_server.hpp>

#include "dtls_cmd_v2.pb.h"
#include "proto.pb.h"

namespace zavo::servicesim {
namespace {

namespace pbc = proto::dtls_cmd_v2;
using nlohmann::json;

const std::string kCatalog = std::string(ZAVO_SOURCE_DIR) + "/posture/kit/catalog.json";

std::string report(const std::string& kitVersion, bool firewallEnabled) {
  pbc::DevicePostureReportReq r;
  r.set_oesis_version(kitVersion);
  auto* fw = r.add_products();
  fw->set_type(proto::firewall);
  fw->set_vendor_id(1002);
  fw->set_product_id(7001);
  fw->set_vendor_name("client's vendor text");
  fw->set_product_name("client's product text");
  if (firewallEnabled) fw->add_attributes(1);
  auto* av = r.add_products();
  av->set_type(proto::antimalware);
  av->set_vendor_id(77);
  av->set_product_id(88);
  av->set_product_name("Unlisted AV");
  av->add_attributes(1);
  return r.SerializeAsString();
}

std::pair<pbc::DevicePostureReportResp, json> send(AuthServer& s, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.path = req.target = "/api_v1/device_posture_report.pb";
  req.body = body;
  json record = json::object();
  HttpResponse r = s.postureReport(req, &record);
  pbc::DevicePostureReportResp resp;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(resp.ParseFromString(r.body));
  return {resp, record};
}

TEST(PostureReview, ShippedCatalogNamesTheProductsAndVersionsAreCompared) {
  AuthServer s(AuthSpec::fromJson(json{{"posture_catalog", kCatalog}}));
  auto [resp, rec] = send(s, report("1.0.0 catalog 1", true));
  EXPECT_EQ(resp.result(), pbc::POSTURE_ALLOWED);
  ASSERT_EQ(rec["products"].size(), 2u) << rec;
  EXPECT_EQ(rec["products"][0]["type"], "firewall");
  EXPECT_EQ(rec["products"][0]["vendor"], "Netfilter Project");
  EXPECT_EQ(rec["products"][0]["product"], "nftables");
  EXPECT_EQ(rec["products"][0]["attributes"], json::array({"fw_enabled"}));
  EXPECT_EQ(rec["products"][1]["product"], "Unlisted AV");
  EXPECT_EQ(rec["products"][1]["not_in_catalog"], true);
  EXPECT_FALSE(rec.contains("catalog_mismatch"));
  EXPECT_EQ(send(s, report("1.0.0 catalog 2", true)).second["catalog_mismatch"], true);
  EXPECT_EQ(send(s, report("", true)).second["catalog_mismatch"], true);
}

TEST(PostureReview, PolicyRequiringFirewallEnabled) {
  // Scripted verdicts say blocked: with a policy the report decides.
  AuthServer s(AuthSpec::fromJson(json{{"posture_catalog", kCatalog},
                                       {"posture_verdicts", {"blocked"}},
                                       {"posture_policy", {{"require", {{{"type", "firewall"}, {"attribute", "fw_enabled"}},
                                                                        {{"type", "antimalware"}}}}}}}));
  auto [blocked, rec] = send(s, report("1.0.0 catalog 1", false));
  EXPECT_EQ(blocked.result(), pbc::POSTURE_BLOCKED);
  EXPECT_EQ(blocked.result_msg(), "posture requirement not met: firewall fw_enabled");
  EXPECT_EQ(rec["unmet_requirement"], "firewall fw_enabled");
  auto [allowed, rec2] = send(s, report("1.0.0 catalog 1", true));
  EXPECT_EQ(allowed.result(), pbc::POSTURE_ALLOWED) << rec2;
}

TEST(PostureReview, BadCatalogOrPolicyIsRefusedAndChangesNothing) {
  EXPECT_THROW(AuthServer(AuthSpec::fromJson(json{{"posture_catalog", "/nonexistent.json"}})), std::runtime_error);
  for (const json& bad : {json{{"require", {{{"type", "firewal"}}}}}, json{{"require", {{{"type", "firewall"}, {"attribute", "on"}}}}},
                          json{{"require", "firewall"}}, json::array()}) {
    AuthServer s;
    EXPECT_THROW(s.update(json{{"posture_policy", bad}}), std::runtime_error) << bad;
    EXPECT_EQ(send(s, report("x", false)).first.result(), pbc::POSTURE_ALLOWED);  // the scripted default still holds
  }
}

}  // namespace
}  // namespace zavo::servicesim
