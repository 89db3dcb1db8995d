// Its own process: the library is never initialised here.
#include <TunnelExtension/ZavoServiceRoutes.hpp>
#include <zavolib/zavolib.h>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using ServiceRoutesBeforeInit = ProviderFixture;

TEST_F(ServiceRoutesBeforeInit, ListsStayAsTheyAreWithTheWarning) {
  ASSERT_FALSE(zavo_is_initialized());
  int dummy = 0;
  provider->setZavoContext(reinterpret_cast<context*>(&dummy));
  std::vector<netext::NEIPv4Route> included, excluded{netext::NEIPv4Route("198.18.9.1", "255.255.255.255")};
  provider->ensureServiceIPsRoutedToTunnel(included, excluded);
  EXPECT_TRUE(included.empty());
  EXPECT_EQ(excluded.size(), 1u);
  EXPECT_EQ(log.count("ensureServiceIPsRoutedToTunnel: zavo is not initialized"), 1);
  provider->setZavoContext(nullptr);
}

}  // namespace
}  // namespace zavo::testing_provider
