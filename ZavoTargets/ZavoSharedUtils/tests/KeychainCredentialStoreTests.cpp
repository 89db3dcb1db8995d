#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include <zavo/keychain/keychain.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <zavo/testing/log_capture.hpp>
#include "ZavoSharedUtils/KeychainCredentialStore.hpp"

using namespace zavo;
using keychain::Keychain;
using keychain::Status;
using Bytes = std::vector<std::uint8_t>;
namespace lvl = spdlog::level;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::size_t itemCount(Keychain& kc) {
  std::vector<keychain::Item> all;
  keychain::Query q;
  q.synchronizable = keychain::SynchronizableMatch::any;
  return kc.copyAll(q, &all) == Status::success ? all.size() : 0;
}

keychain::Item itemFor(Keychain& kc, const Bytes& ref) {
  keychain::Query q;
  q.persistentRef = ref;
  keychain::Item item;
  EXPECT_EQ(kc.copyMatching(q, &item), Status::success);
  return item;
}

// A keychain whose next write fails once, as a full or failing disk would.
class FlakyKeychain final : public Keychain {
 public:
  std::string location() const override { return "flaky"; }
  void failNextWrite() { failNext_ = true; }

 protected:
  Status transact(bool write, const std::function<Status(std::vector<keychain::Item>&)>& body) override {
    std::lock_guard<std::mutex> g(m_);
    auto working = items_;
    if (write && failNext_) {
      failNext_ = false;
      return Status::io;
    }
    Status s = body(working);
    if (write && s == Status::success) items_ = std::move(working);
    return s;
  }

 private:
  std::mutex m_;
  bool failNext_ = false;
  std::vector<keychain::Item> items_;
};

}  // namespace

// The test root comes first so that the keychain opens inside it.
class CredentialStore : public ::testing::Test {
 protected:
  paths::ScopedTestRoot root_;
  std::shared_ptr<Keychain> dp_ = Keychain::open(keychain::Scope::user);
  std::shared_ptr<Keychain> legacy_ = Keychain::inMemory();
  KeychainCredentialStore store_{dp_, legacy_};
  zavo::testing::LogCapture logs_;

  bool logged(lvl::level_enum level, const std::string& text) {
    for (const auto& r : logs_.at(level))
      if (r.message == text) return true;
    return false;
  }
};

TEST_F(CredentialStore, SavingWithoutReferenceAlwaysAddsAnItemOfItsOwn) {
  auto r1 = store_.savePassword("secret", std::nullopt);
  auto r2 = store_.savePassword("secret", std::nullopt);
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, *r2);
  EXPECT_EQ(itemCount(*dp_), 2u);
  EXPECT_EQ(itemCount(*legacy_), 0u);
  EXPECT_EQ(store_.getPasswordWithPersistentReference(*r1), "secret");

  auto item = itemFor(*dp_, *r1);
  EXPECT_EQ(item.itemClass, keychain::ItemClass::genericPassword);
  EXPECT_EQ(item.attributes.accessGroup, KeychainCredentialStore::kAccessGroup);
  EXPECT_EQ(item.attributes.accessible, keychain::Accessibility::afterFirstUnlock);
  EXPECT_FALSE(item.attributes.account || item.attributes.label || item.attributes.synchronizable);
  ASSERT_TRUE(item.attributes.service);
  EXPECT_TRUE(std::regex_match(*item.attributes.service,
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_NE(itemFor(*dp_, *r2).attributes.service, item.attributes.service);
}

TEST_F(CredentialStore, SavingIntoAResolvingReferenceUpdatesInPlace) {
  auto ref = store_.savePassword("old", std::nullopt);
  ASSERT_TRUE(ref);
  auto again = store_.savePassword("new", ref);
  EXPECT_EQ(again, ref);
  EXPECT_EQ(store_.getPasswordWithPersistentReference(*ref), "new");
  EXPECT_EQ(itemCount(*dp_), 1u);
  EXPECT_TRUE(logged(lvl::debug, "savePassword: found existing item for reference, try to update new data"));
}

TEST_F(CredentialStore, UpdatingALegacyItemKeepsItWhereItIs) {
  keychain::Item old;
  old.attributes.service = "legacy-service";
  old.data = bytes("old");
  Bytes ref;
  ASSERT_EQ(legacy_->add(old, &ref), Status::success);
  EXPECT_EQ(store_.savePasswordWithData(bytes("new"), ref), ref);
  EXPECT_EQ(itemFor(*legacy_, ref).data, bytes("new"));
  EXPECT_EQ(itemCount(*dp_), 0u);
}

TEST_F(CredentialStore, AStaleReferenceGivesANewItemAndLogsTheLookupFailure) {
  auto ref = store_.savePassword("one", std::nullopt);
  store_.removePasswordWithPersistentReference(*ref);
  auto fresh = store_.savePassword("two", ref);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *ref);
  EXPECT_EQ(store_.getPasswordWithPersistentReference(*fresh), "two");
  EXPECT_TRUE(logged(lvl::err, "savePassword: failed updating data, error:" +
                                   *keychain::errorMessage(Status::itemNotFound)));
}

TEST_F(CredentialStore, AnEmptyPasswordIsStoredAndReadsBackEmpty) {
  auto ref = store_.savePassword("", std::nullopt);
  ASSERT_TRUE(ref);
  EXPECT_TRUE(logged(lvl::warn, "password is empty"));
  auto back = store_.getPasswordWithPersistentReference(*ref);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "");
}

TEST_F(CredentialStore, ReadsAndDeletesFallBackToTheLegacyKeychain) {
  keychain::Item synced;
  synced.attributes.service = "s";
  synced.attributes.synchronizable = true;
  synced.data = bytes("legacy secret");
  Bytes ref;
  ASSERT_EQ(legacy_->add(synced, &ref), Status::success);
  EXPECT_EQ(store_.getPasswordWithPersistentReference(ref), "legacy secret")
      << "the legacy lookup matches synchronizable items too";
  keychain::Item plain;
  plain.attributes.service = "p";
  plain.data = bytes("plain");
  Bytes plainRef;
  ASSERT_EQ(legacy_->add(plain, &plainRef), Status::success);
  store_.removePasswordWithPersistentReference(plainRef);
  EXPECT_EQ(itemCount(*legacy_), 1u);
  EXPECT_FALSE(store_.getDataWithPersistentReference(plainRef));
  // Nothing was logged for the primary keychain's "not found" on either path.
  for (const auto& r : logs_.records()) EXPECT_EQ(r.message.find("failed"), std::string::npos) << r.message;
}

TEST_F(CredentialStore, AReferenceThatNamesNothingIsQuiet) {
  auto ref = store_.savePassword("x", std::nullopt);
  store_.removePasswordWithPersistentReference(*ref);
  zavo::testing::LogCapture quiet;
  EXPECT_FALSE(store_.getPasswordWithPersistentReference(*ref));
  store_.removePasswordWithPersistentReference(*ref);
  store_.removeLegacyKeychainItem(*ref);
  store_.removeDataProtectionKeychainItem(*ref);
  auto records = quiet.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, lvl::debug);
  EXPECT_EQ(records[0].message, "getPasswordWithPersistentReference: can't find pass");
  EXPECT_EQ(records[1].message, "removePasswordWithPersistentReference");
}

TEST_F(CredentialStore, MigrationCopiesOnlyLegacyItemsAndKeepsTheOriginal) {
  auto current = store_.savePasswordWithData(bytes("token"), std::nullopt);
  EXPECT_FALSE(store_.copyTokenToDataProtectionKeychain(*current));
  EXPECT_EQ(itemCount(*dp_), 1u);

  keychain::Item old;
  old.attributes.service = "old-token";
  old.data = bytes("legacy token");
  Bytes legacyRef;
  ASSERT_EQ(legacy_->add(old, &legacyRef), Status::success);
  auto migrated = store_.copyTokenToDataProtectionKeychain(legacyRef);
  ASSERT_TRUE(migrated);
  EXPECT_EQ(itemFor(*dp_, *migrated).data, bytes("legacy token"));
  EXPECT_EQ(itemCount(*legacy_), 1u) << "the caller removes the legacy item once it has the new reference";
  EXPECT_TRUE(logged(lvl::info, "token keychain migration: token copied to data-protection keychain"));
  // Once the setting names the new item, later launches do nothing.
  EXPECT_FALSE(store_.copyTokenToDataProtectionKeychain(*migrated));
  EXPECT_FALSE(store_.copyTokenToDataProtectionKeychain(bytes("nothing")));
  EXPECT_EQ(itemCount(*dp_), 2u);
}

TEST_F(CredentialStore, DataThatIsNotUTF8IsNoPassword) {
  for (Bytes bad : {Bytes{0xff, 0xfe}, Bytes{'a', 0xc3}, Bytes{0xc0, 0x80}, Bytes{0xed, 0xa0, 0x80}}) {
    auto ref = store_.savePasswordWithData(bad, std::nullopt);
    EXPECT_FALSE(store_.getPasswordWithPersistentReference(*ref));
    EXPECT_EQ(store_.getDataWithPersistentReference(*ref), bad);
  }
  auto ok = store_.savePassword("p\xc3\xa4ss \xf0\x9f\x94\x91", std::nullopt);
  EXPECT_EQ(store_.getPasswordWithPersistentReference(*ok), "p\xc3\xa4ss \xf0\x9f\x94\x91");
}

// An item without a service must be the only one an update touches.
TEST_F(CredentialStore, UpdatingAnItemWithoutServiceChangesThatItemOnly) {
  keychain::Item bare;
  bare.attributes.account = "a";
  bare.data = bytes("bare");
  Bytes bareRef;
  ASSERT_EQ(dp_->add(bare, &bareRef), Status::success);
  auto other = store_.savePassword("other", std::nullopt);
  EXPECT_EQ(store_.savePassword("changed", bareRef), bareRef);
  EXPECT_EQ(store_.getPasswordWithPersistentReference(bareRef), "changed");
  EXPECT_EQ(store_.getPasswordWithPersistentReference(*other), "other");
}

// When the update fails the secret moves to a new item and the old item,
// which the caller stops referring to, does not stay behind with the old secret.
TEST(CredentialStoreFailures, AFailedUpdateMovesTheSecretAndRemovesTheOldItem) {
  auto flaky = std::make_shared<FlakyKeychain>();
  KeychainCredentialStore store(flaky, nullptr);
  zavo::testing::LogCapture logs;
  auto ref = store.savePassword("old", std::nullopt);
  ASSERT_TRUE(ref);
  flaky->failNextWrite();
  auto moved = store.savePassword("new", ref);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *ref);
  EXPECT_EQ(store.getPasswordWithPersistentReference(*moved), "new");
  EXPECT_FALSE(store.getDataWithPersistentReference(*ref));
  EXPECT_EQ(itemCount(*flaky), 1u);
  bool warned = false;
  for (const auto& r : logs.at(lvl::warn))
    warned |= r.message.rfind("savePassword: updating data failed, error:", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST(CredentialStoreFailures, FailedAddReturnsNoneAndLogsTheStatus) {
  auto flaky = std::make_shared<FlakyKeychain>();
  KeychainCredentialStore store(flaky, nullptr);
  zavo::testing::LogCapture logs;
  flaky->failNextWrite();
  EXPECT_FALSE(store.savePassword("pw", std::nullopt));
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) messages.push_back(r.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "savePassword: failed saving pass with status:-36, error:" + *keychain::errorMessage(Status::io)),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "savePasswordWithData failed! res in nil"), messages.end());
  for (const auto& m : messages) EXPECT_EQ(m.find("pw"), std::string::npos) << "no secret in the log: " << m;
}

TEST(CredentialStoreFailures, ADamagedKeychainFileNeverYieldsASecret) {
  paths::ScopedTestRoot root;
  KeychainCredentialStore store(Keychain::open(keychain::Scope::user), nullptr);
  auto ref = store.savePassword("secret", std::nullopt);
  ASSERT_TRUE(ref);
  auto file = paths::userDataDir() / "keychain" / "login.keychain";
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(30);
  char c = 0;
  f.read(&c, 1);
  f.seekp(30);
  c = static_cast<char>(c ^ 0x20);
  f.write(&c, 1);
  f.close();
  EXPECT_FALSE(store.getDataWithPersistentReference(*ref));
  EXPECT_FALSE(store.savePassword("another", std::nullopt)) << "nothing is written over a damaged keychain";
}
