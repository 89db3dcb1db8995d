// Service routes forced into the tunnel: the route computation over its edge
// cases, the gate, and the edit and range hand-over against the real library.
#include <TunnelExtension/ZavoServiceRoutes.hpp>
#include <zavolib/session_status.h>
#include <zavolib/zavolib.h>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using Route = netext::NEIPv4Route;
using Routes = std::vector<Route>;

Route host(const std::string& a) { return Route(a, "255.255.255.255"); }

TEST(ZavoServiceRoutesTest, RouteComputationTable) {
  const std::vector<std::string> service = {"198.18.9.1", "198.18.9.2", "0.0.0.0", "", "198.18.9.3", "198.18.9.1"};
  struct Row {
    const char* name;
    Routes included, excluded;
    ZavoServiceRoutes::RouteUpdate expected;
  };
  const std::vector<Row> rows = {
      {"nothing configured: one host route per valid address, duplicates kept",
       {},
       {},
       {{host("198.18.9.1"), host("198.18.9.2"), host("198.18.9.3"), host("198.18.9.1")}, {}}},
      {"every host route present: nothing appended, conflicts still found",
       {host("198.18.9.1"), host("198.18.9.2"), host("198.18.9.3")},
       {host("198.18.9.2"), Route("198.18.9.0", "255.255.255.0")},
       {{}, {host("198.18.9.2")}}},
      {"an excluded /8 covering a service address stays",
       {},
       {Route("198.0.0.0", "255.0.0.0")},
       {{host("198.18.9.1"), host("198.18.9.2"), host("198.18.9.3"), host("198.18.9.1")}, {}}},
      {"an included wider route with the same destination text suppresses the host route",
       {Route("198.18.9.2", "255.255.0.0")},
       {},
       {{host("198.18.9.1"), host("198.18.9.3"), host("198.18.9.1")}, {}}},
      {"texts, not numbers: a differently written address is another text",
       {Route("198.018.9.1", "255.255.255.255")},
       {Route("198.018.9.3", "255.255.255.255")},
       {{host("198.18.9.1"), host("198.18.9.2"), host("198.18.9.3"), host("198.18.9.1")}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ZavoServiceRoutes::compute(service, row.included, row.excluded), row.expected);
  }
  EXPECT_EQ(ZavoServiceRoutes::compute({"0.0.0.0", ""}, {}, {host("0.0.0.0")}), ZavoServiceRoutes::RouteUpdate{});
}

TEST(ZavoServiceRoutesTest, GateIsAuthenticatedNotOfficeNotBypass) {
  for (int bits = 0; bits < 8; ++bits) {
    const bool auth = bits & 1, office = bits & 2, bypass = bits & 4;
    EXPECT_EQ(ZavoServiceRoutes::shouldEnsureServiceRoutes(auth, office, bypass), auth && !office && !bypass) << bits;
  }
}

using ServiceRoutesEdit = ProviderFixture;

TEST_F(ServiceRoutesEdit, WithoutAContextTheListsStayAsTheyAre) {
  Routes included{Route("198.18.0.0", "255.255.0.0")}, excluded{host("198.18.9.1")};
  provider->ensureServiceIPsRoutedToTunnel(included, excluded);
  EXPECT_EQ(included, (Routes{Route("198.18.0.0", "255.255.0.0")}));
  EXPECT_EQ(excluded, (Routes{host("198.18.9.1")}));
  EXPECT_EQ(log.count("ensureServiceIPsRoutedToTunnel: context is nil"), 1);
}

TEST_F(ServiceRoutesEdit, RangesAndTheEditAgainstTheLibrary) {
  zavo_init(0);
  int dummy = 0;
  auto* ctx = reinterpret_cast<context*>(&dummy);  // the table is the library's; the handle is only checked
  provider->setZavoContext(ctx);
  auto table = [&] {
    std::vector<std::string> t;
    for (int i = 0; i < ZavoServiceRoutes::kServiceAddressCount; ++i)
      t.push_back(getStringAddressFromInAddress(zavo_get_pop_service_addr(ctx, i)));
    return t;
  };
  const std::string warning = "failed to update Zavo service addresses for range: ";

  provider->updateZavoServiceAddresses(std::nullopt);  // the default range, no warning
  EXPECT_EQ(log.countContaining(warning), 0);
  const auto defaults = table();

  provider->updateZavoServiceAddresses("198.18.200.0-198.18.200.255");
  EXPECT_EQ(log.countContaining(warning), 0);
  const auto custom = table();
  EXPECT_NE(custom, defaults);

  const std::string tooLong = "198.18.200.0-198.18.200.255" + std::string(40, ' ');
  ASSERT_GE(tooLong.size(), 64u);
  for (const std::string& bad : {tooLong, std::string("198.18.200.0-198.18.300.1"), std::string("nonsense")}) {
    log.clear();
    provider->updateZavoServiceAddresses(bad);
    EXPECT_EQ(log.count(warning + bad), 1) << bad;
    EXPECT_EQ(table(), custom) << "a refused range keeps the table";
  }

  // The edit: one host route per valid table entry, conflicting excluded
  // host routes out, other excluded routes kept in order.
  std::vector<std::string> valid;
  for (const auto& a : custom)
    if (!a.empty() && a != "0.0.0.0") valid.push_back(a);
  ASSERT_FALSE(valid.empty());
  Routes included{host(valid[0])};
  Routes excluded{Route("198.18.0.0", "255.254.0.0"), host(valid[0]), host("198.19.0.1")};
  log.clear();
  provider->ensureServiceIPsRoutedToTunnel(included, excluded);
  EXPECT_EQ(included.size(), valid.size());
  EXPECT_EQ(excluded, (Routes{Route("198.18.0.0", "255.254.0.0"), host("198.19.0.1")}));
  EXPECT_EQ(log.count("included " + std::to_string(valid.size() - 1) + " Zavo service routes for split tunnel"), 1);

  provider->updateZavoServiceAddresses(std::nullopt);
  EXPECT_EQ(table(), defaults);
  provider->setZavoContext(nullptr);
}

}  // namespace
}  // namespace zavo::testing_provider
