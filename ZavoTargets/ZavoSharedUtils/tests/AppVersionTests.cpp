#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ZavoSharedUtils/AppVersion.hpp"

namespace zavo {
namespace {

struct Case {
  const char* shortVersion;
  const char* build;
  uint32_t major, minor, patch, buildNumber;
  bool versionValid, buildValid;
};

TEST(AppVersion, ParsingTable) {
  const Case cases[] = {
      {"4.10.2", "1234", 4, 10, 2, 1234, true, true},
      {"5.3", "1", 5, 3, 0, 1, true, true},
      {"5", "1", 5, 0, 0, 1, true, true},
      {"5.3.1.7", "1", 5, 3, 1, 1, true, true},
      {"+5.-0.3", "1", 5, 0, 3, 1, true, true},
      // Pieces keep their places: a bad piece is 0 where it stands and the
      // version is flagged, so 5.beta.2 never passes for 5.2.0.
      {"5.beta.2", "1", 5, 0, 2, 1, false, true},
      {"5.x.2", "1", 5, 0, 2, 1, false, true},
      {"4294967296.1", "1", 0, 1, 0, 1, false, true},
      {"4294967295.1", "1", 4294967295u, 1, 0, 1, true, true},
      {"1..2", "1", 1, 0, 2, 1, false, true},
      {"5.-1", "1", 5, 0, 0, 1, false, true},
      {"5. 1", "1", 5, 0, 0, 1, false, true},
      {"4.1", "1234a", 4, 1, 0, 0, true, false},
      {"4.1", " 1234", 4, 1, 0, 0, true, false},
      {"", "", 0, 0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    auto v = AppVersion::parse(c.build, c.shortVersion);
    SCOPED_TRACE(c.shortVersion);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.build, c.buildNumber);
    EXPECT_EQ(v.shortVersionIsValid, c.versionValid);
    EXPECT_EQ(v.buildIsValid, c.buildValid);
    EXPECT_EQ(v.shortVersion, c.shortVersion);
    EXPECT_EQ(v.buildNumber, c.build);
  }
}

TEST(AppVersion, BundleEntriesAndDefaults) {
  Bundle none;
  auto v = AppVersion::forBundle(none, AppVersion::unavailable);
  EXPECT_EQ(v.shortVersion, "N/A");
  EXPECT_EQ(v.buildNumber, "N/A");
  EXPECT_EQ(v.major + v.minor + v.patch + v.build, 0u);

  Bundle numeric;
  numeric.infoDictionary = {{"CFBundleVersion", 77}, {"CFBundleShortVersionString", "2.1"}};
  v = AppVersion::forBundle(numeric, AppVersion::unknown);
  EXPECT_EQ(v.buildNumber, "unknown");  // not text: the default's
  EXPECT_EQ(v.build, 0u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(AppVersion::forBundle(none, AppVersion::empty), AppVersion::empty);
}

TEST(AppVersion, MainIsThisBuildsVersionReadOnce) {
  std::vector<const AppVersion*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &AppVersion::main(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_TRUE(seen[0]->shortVersionIsValid);
  EXPECT_EQ(seen[0]->shortVersion, AppVersion::withDefaultVersion(AppVersion::empty).shortVersion);
}

}  // namespace
}  // namespace zavo
