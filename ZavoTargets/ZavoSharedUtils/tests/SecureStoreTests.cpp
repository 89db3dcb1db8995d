#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "ZavoSharedUtils/SecureStoreHelper.hpp"
#include "ZavoSharedUtils/ZVSecureStore.hpp"
#include "SecureStoreTestSupport.hpp"

using namespace zavo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = ZVSecureStore::ChangePhase;
using namespace zavo::secure_store_testing;

namespace {

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}



}  // namespace

TEST_F(SecureStoreTest, RegisteredDefaultsAreOverlaidByTheFileAndReloadReportsOnlyChangedKeys) {
  auto store = ZVSecureStore::create("com.zavonetworks.test", ZVSecureStore::Scope::userScope);
  store->registerDefaults({{"k", plist::Value("default")}, {"other", plist::Value(1)}});
  EXPECT_EQ(store->stringForKey("k"), "default");
  store->setObject(plist::Value("disk"), "k");
  EXPECT_EQ(store->stringForKey("k"), "disk");

  Recorder rec;
  rec.watch(*store, {"k", "other"});
  // Another writer removes "k" from the file: after a reload the default shows
  // again, and only "k" is reported.
  writeText(store->url(), R"({"unrelated": 2})");
  store->reload();
  EXPECT_EQ(store->stringForKey("k"), "default");
  EXPECT_EQ(store->integerForKey("unrelated"), 2);
  const std::vector<std::pair<Phase, std::string>> expected{{Phase::willChange, "k"}, {Phase::didChange, "k"}};
  EXPECT_EQ(rec.take(), expected);
  // A reload that finds nothing new reports nothing.
  store->reload();
  EXPECT_TRUE(rec.take().empty());
}

TEST_F(SecureStoreTest, SettingTheSameValueWritesAndSendsNothing) {
  auto store = ZVSecureStore::create("same", ZVSecureStore::Scope::userScope);
  int posted = 0;
  auto note = store->addDidChangeObserver([&](ZVSecureStore& s) {
    EXPECT_EQ(&s, store.get());
    ++posted;
  });
  Recorder rec;
  rec.watch(*store, {"k"});
  store->setObject(plist::Value(plist::Array{plist::Value(1), plist::Value(plist::Array{plist::Value(2.5)})}), "k");
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(rec.take().size(), 2u);
  struct stat before {};
  ASSERT_EQ(::stat(store->url().c_str(), &before), 0);

  store->setObject(plist::Value(plist::Array{plist::Value(1), plist::Value(plist::Array{plist::Value(2.5)})}), "k");
  store->removeObjectForKey("absent");
  struct stat after {};
  ASSERT_EQ(::stat(store->url().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was rewritten";
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(rec.take().empty());

  // Another writer changed the key behind this store's copy: setting the value
  // this store still holds must land, not be skipped as "unchanged".
  store->setInteger(1, "n");
  writeText(store->url(), R"({"n": 2})");
  store->setInteger(1, "n");
  EXPECT_EQ(ZVSecureStore::create("same", ZVSecureStore::Scope::userScope)->integerForKey("n"), 1);
  EXPECT_EQ(store->integerForKey("n"), 1);
}

TEST_F(SecureStoreTest, TypedReadsFollowTheValueKinds) {
  auto store = ZVSecureStore::create("typed", ZVSecureStore::Scope::userScope);
  store->setObject(plist::Value("5"), "text5");
  store->setObject(plist::Value("  -007yes"), "textDigits");
  store->setObject(plist::Value("no"), "textNo");
  store->setObject(plist::Value(plist::Date::fromSecondsSince1970(1e9)), "date");
  store->setObject(plist::Value(plist::Dictionary{{"a", plist::Value("b")}}), "dict");
  store->setObject(plist::Value(plist::Array{plist::Value("x"), plist::Value(1)}), "mixed");
  store->setDouble(2.75, "real");
  store->setBool(true, "flag");
  store->setInteger(1, "one");
  store->setObject(plist::Value("x"), "a.b.c");

  EXPECT_EQ(store->integerForKey("text5"), 0);
  EXPECT_TRUE(store->boolForKey("text5"));
  EXPECT_TRUE(store->boolForKey("textDigits"));
  EXPECT_FALSE(store->boolForKey("textNo"));
  EXPECT_TRUE(store->boolForKey("one"));
  EXPECT_TRUE(store->boolForKey("flag"));
  EXPECT_EQ(store->integerForKey("flag"), 1);
  EXPECT_EQ(store->integerForKey("real"), 2);
  EXPECT_DOUBLE_EQ(store->doubleForKey("real"), 2.75);
  EXPECT_FLOAT_EQ(store->floatForKey("real"), 2.75f);
  EXPECT_EQ(store->dictionaryForKey("dict")->at("a"), plist::Value("b"));
  EXPECT_FALSE(store->stringArrayForKey("mixed"));
  EXPECT_EQ(store->arrayForKey("mixed")->size(), 2u);
  EXPECT_FALSE(store->stringForKey("date"));
  EXPECT_FALSE(store->dataForKey("text5"));
  EXPECT_EQ(store->valueForKeyPath("a.b.c"), plist::Value("x"));
  EXPECT_FALSE(store->valueForKeyPath("a"));

  // All of it survives a fresh process's read of the file.
  auto again = ZVSecureStore::create("typed", ZVSecureStore::Scope::userScope);
  EXPECT_EQ(again->dictionaryRepresentation(), store->dictionaryRepresentation());
  EXPECT_TRUE(again->objectForKey("date")->asDate());
}

TEST_F(SecureStoreTest, ValuesThatAreNotPropertyListValuesRaiseAndChangeNothing) {
  auto store = ZVSecureStore::create("invalid", ZVSecureStore::Scope::userScope);
  store->setObject(plist::Value("kept"), "k");
  plist::Value deep("leaf");
  for (int i = 0; i <= plist::Value::kMaxDepth; ++i) deep = plist::Value(plist::Array{deep});
  const std::vector<plist::Value> bad{
      plist::Value(std::string("\xff\xfe")),
      plist::Value(plist::Dictionary{{std::string("\xc3"), plist::Value(1)}}),
      plist::Value(plist::Date{std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(INT64_MAX / 2))}),
      deep,
  };
  for (const auto& v : bad) {
    try {
      store->setObject(v, "k");
      ADD_FAILURE() << "accepted " << plist::kindName(v.kind());
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Attempt to set a non-property-list object"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("for key k"), std::string::npos);
    }
    EXPECT_THROW(store->registerDefaults({{"r", v}}), std::invalid_argument);
  }
  EXPECT_EQ(store->stringForKey("k"), "kept");
  EXPECT_FALSE(store->objectForKey("r"));
  EXPECT_NE(readText(store->url()).find("kept"), std::string::npos);
}

TEST_F(SecureStoreTest, LocationsUnderHomeAreStoredWithATilde) {
  const fs::path home = root.path() / "home-of-test";
  fs::create_directories(home);
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  auto store = ZVSecureStore::create("urls", ZVSecureStore::Scope::userScope);
  store->setURL(ZVSecureStore::URL{"file://" + (home / "Documents/./x/../report.txt").string()}, "file");
  store->setURL(ZVSecureStore::URL{"https://example.invalid/a?b=c"}, "web");
  EXPECT_EQ(store->stringForKey("file"), "~/Documents/report.txt");
  EXPECT_EQ(store->urlForKey("file")->path(), (home / "Documents/report.txt").string());
  EXPECT_TRUE(store->dataForKey("web"));
  EXPECT_EQ(store->urlForKey("web")->text, "https://example.invalid/a?b=c");
  store->setURL(std::nullopt, "file");
  EXPECT_FALSE(store->objectForKey("file"));
  store->setObject(plist::Value(3), "number");
  EXPECT_FALSE(store->urlForKey("number"));
  if (oldHome) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

TEST_F(SecureStoreTest, ScopesDomainsAndFileModes) {
  for (const char* bad : {"../x", "a/b", "..", "a..b", "", "sp ace"})
    EXPECT_THROW(ZVSecureStore::create(std::string(bad), ZVSecureStore::Scope::userScope), ZVSecureStoreError) << bad;
  EXPECT_THROW(ZVSecureStore::create(std::string("d"), 3), ZVSecureStoreError);
  EXPECT_FALSE(ZVSecureStore::URLForDomain(std::string("d"), 7));
  EXPECT_FALSE(ZVSecureStore::URLForDomain(std::string("../d"), 0));
  EXPECT_EQ(ZVSecureStore::URLForDomain(std::nullopt, 0), paths::userDataDir() / "Preferences");
  EXPECT_EQ(ZVSecureStore::URLForDomain(std::string("d"), 1),
            paths::groupContainerDir() / "Library" / "Preferences" / "d.plist");
  // No app-group container: no store.
  EXPECT_THROW(ZVSecureStore::create(std::string("d"), ZVSecureStore::Scope::appGroupScope), ZVSecureStoreError);

  ::umask(0);  // the modes must not depend on the umask
  auto user = ZVSecureStore::create("modes", ZVSecureStore::Scope::userScope);
  user->setBool(true, "k");
  EXPECT_EQ(modeOf(user->url()), 0600u);

  fs::create_directories(paths::groupContainerDir());
  auto shared = ZVSecureStore::create("modes", ZVSecureStore::Scope::appGroupScope);
  shared->setBool(true, "k");
  EXPECT_EQ(modeOf(shared->url()), 0660u);
  ::umask(022);
  EXPECT_EQ(ZVSecureStore::create("modes", 1)->boolForKey("k"), true);
  EXPECT_EQ(ZVSecureStore::create(std::nullopt, 0)->domain(), ZVSecureStore::defaultDomain());
}

TEST_F(SecureStoreTest, ALinkPlantedAtTheFileIsNeitherReadNorWrittenThrough) {
  auto store = ZVSecureStore::create("linked", ZVSecureStore::Scope::userScope);
  const fs::path victim = root.path() / "victim.json";
  writeText(victim, R"({"secret": "victim"})");
  fs::create_symlink(victim, store->url());
  store->reload();
  EXPECT_FALSE(store->objectForKey("secret"));
  store->setObject(plist::Value("mine"), "k");
  EXPECT_EQ(readText(victim), R"({"secret": "victim"})");
  EXPECT_FALSE(fs::is_symlink(store->url()));
}

// ---- System scope through the helper ----------------------------------------

TEST_F(SecureStoreTest, HelperTakesOnlyDomainNamesAndDoesNotFollowLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper's folder must be root's: run as root";
  for (const char* bad : {"../../etc/passwd", "a/b", "..", "x..y", ""}) {
    EXPECT_THROW(SecureStoreHelper::readSecureStoreCacheFromDisk(bad), std::invalid_argument) << bad;
    EXPECT_THROW(SecureStoreHelper::writeSecureStoreCacheToDisk(bad, "k", plist::Value(1)), std::invalid_argument)
        << bad;
  }
  EXPECT_FALSE(fs::exists(SecureStoreHelper::systemDirectory()));
  EXPECT_FALSE(SecureStoreHelper::readSecureStoreCacheFromDisk("sys"));

  auto dict = SecureStoreHelper::writeSecureStoreCacheToDisk("sys", "k", plist::Value("v"));
  EXPECT_EQ(dict.at("k"), plist::Value("v"));
  const fs::path file = SecureStoreHelper::systemDirectory() / "sys.plist";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(SecureStoreHelper::systemDirectory()), 0700u);

  const fs::path victim = root.path() / "victim";
  writeText(victim, R"({"stolen": true})");
  fs::create_symlink(victim, SecureStoreHelper::systemDirectory() / "linked.plist");
  EXPECT_FALSE(SecureStoreHelper::readSecureStoreCacheFromDisk("linked"));
  SecureStoreHelper::writeSecureStoreCacheToDisk("linked", "k", plist::Value(1));
  EXPECT_EQ(readText(victim), R"({"stolen": true})");

  // A folder that others may write is refused.
  fs::permissions(SecureStoreHelper::systemDirectory(), fs::perms(0777), fs::perm_options::replace);
  EXPECT_THROW(SecureStoreHelper::writeSecureStoreCacheToDisk("sys", "k", plist::Value(2)), std::system_error);
  EXPECT_THROW(SecureStoreHelper::readSecureStoreCacheFromDisk("sys"), std::system_error);
}


TEST_F(SecureStoreTest, SystemScopeWithoutTheHelperKeepsWhatIsOnDisk) {
  // No helper service runs: a write is refused and logged, and the store keeps
  // showing what the file holds rather than a value that was never written.
  auto store = ZVSecureStore::create("nohelper", ZVSecureStore::Scope::systemScope);
  EXPECT_EQ(store->url(), SecureStoreHelper::systemDirectory() / "nohelper.plist");
  store->setObject(plist::Value("lost"), "k");
  EXPECT_FALSE(store->objectForKey("k"));
  EXPECT_FALSE(fs::exists(store->url()));
}
