#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <locale>
#include <vector>

#include "ZavoSharedUtils/ValueHelpers.hpp"
#include "zavo/paths/test_root.hpp"

namespace zavo {
namespace {

enum class Category { sessionExpired, other };
std::optional<Category> categoryFromRaw(const std::string& raw) {
  if (raw == "sessionExpired") return Category::sessionExpired;
  if (raw == "other") return Category::other;
  return std::nullopt;
}

TEST(ValueHelpers, EmptinessOfOptionalCollections) {
  EXPECT_TRUE(isNilOrEmpty(std::optional<std::vector<int>>()));
  EXPECT_TRUE(isNilOrEmpty(std::optional<std::string>("")));
  EXPECT_FALSE(isNilOrEmpty(std::optional<std::string>("a")));
  EXPECT_FALSE(isNotEmpty(std::optional<std::vector<int>>()));
  EXPECT_TRUE(isNotEmpty(std::string("a")));
}

TEST(ValueHelpers, AbsentValuesSortFirst) {
  std::vector<std::optional<int>> v{3, std::nullopt, 1, std::nullopt};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 1, 3}));
  EXPECT_FALSE(std::optional<int>() < std::optional<int>());
  EXPECT_TRUE(std::optional<int>(0) > std::optional<int>());
}

TEST(ValueHelpers, EnumFromOptionalRawValue) {
  int calls = 0;
  auto make = [&](const std::string& s) {
    ++calls;
    return categoryFromRaw(s);
  };
  EXPECT_EQ(enumFromRawValue(std::optional<std::string>(), make), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(enumFromRawValue(std::optional<std::string>("sessionExpired"), make), Category::sessionExpired);
  EXPECT_EQ(enumFromRawValue(std::optional<std::string>("SessionExpired"), make), std::nullopt);
}

TEST(ValueHelpers, TimeComponentsKeepTheSign) {
  EXPECT_EQ(timeComponents(90061), (TimeComponents{1, 1, 1, 1}));
  EXPECT_EQ(timeComponents(59), (TimeComponents{0, 0, 0, 59}));
  EXPECT_EQ(timeComponents(-61), (TimeComponents{0, 0, -1, -1}));
}

TEST(ValueHelpers, NoSeparatorsWhateverTheLocale) {
  std::locale::global(std::locale(std::locale::classic(), new std::numpunct<char>()));
  EXPECT_EQ(noSeparators(1234567), "1234567");
  EXPECT_EQ(noSeparators(-1234567), "-1234567");
}

TEST(OperatingSystemVersion, TextAndSource) {
  EXPECT_EQ((OperatingSystemVersion{14, 5, 0}).getFullVersion("."), "14.5.0");
  EXPECT_EQ(OperatingSystemVersion::fromVersionId("24.04"), (OperatingSystemVersion{24, 4, 0}));
  paths::ScopedTestRoot root;
  std::filesystem::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/os-release") << "NAME=\"Debian\"\nVERSION_ID=\"12\"\n";
  EXPECT_EQ(OperatingSystemVersion::current().getFullVersion("."), "12.0.0");
}

}  // namespace
}  // namespace zavo
