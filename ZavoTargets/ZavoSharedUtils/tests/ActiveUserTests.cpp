#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <zavo/testing/log_capture.hpp>
#include "ZavoSharedUtils/ActiveUserService.hpp"

using namespace zavo;
using Reason = TunnelOptionsUpdateReason;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
namespace lvl = spdlog::level;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ActiveUser : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ensureDirectory(paths::groupContainerDir());
    storage_ = std::make_shared<SharedActiveUserStorage>();
    service_ = std::make_shared<ActiveUserService>(storage_);
    service_->setTunnelConfigurationUpdater([this](Reason r) { reasons_.push_back(r); });
  }

  defaults::Suite& suite() { return *storage_->stores().shared; }
  defaults::Suite& standard() { return *storage_->stores().standard; }
  bool logged(lvl::level_enum level, const std::string& text) {
    for (const auto& r : logs_.at(level))
      if (r.message == text) return true;
    return false;
  }

  paths::ScopedTestRoot root_;
  zavo::testing::LogCapture logs_;
  std::shared_ptr<SharedActiveUserStorage> storage_;
  std::shared_ptr<ActiveUserService> service_;
  std::vector<Reason> reasons_;
};

}  // namespace

TEST_F(ActiveUser, CreatingAUserStoresEveryKeyAndRaisesActiveUserChanged) {
  suite().set("passwordReference", plist::Value(plist::Data(bytes("old ref"))));
  suite().set("ssoCookie", plist::Value(plist::Data(bytes("old cookie ref"))));
  service_->createNewUser("alice", "acme", std::nullopt, std::nullopt, std::nullopt, bytes("tok"), "198.18.0.1",
                          bytes("inc"), std::nullopt);
  EXPECT_TRUE(logged(lvl::trace, "createNewUser: name:alice, account:acme, ws:nil"));
  EXPECT_TRUE(logged(lvl::trace, "saveUser: name:alice, account:acme, ws:nil"));
  EXPECT_EQ(reasons_, std::vector<Reason>{Reason::activeUserChanged});

  EXPECT_EQ(suite().string("user"), "alice");
  EXPECT_EQ(suite().string("account"), "acme");
  EXPECT_FALSE(suite().object("accountId"));
  EXPECT_EQ(suite().data("unauthTokenRef"), bytes("tok"));
  EXPECT_EQ(suite().string("serverAddress"), "198.18.0.1");
  EXPECT_EQ(suite().data("includeRoutes"), bytes("inc"));
  EXPECT_FALSE(suite().object("excludeRoutes"));
  EXPECT_EQ(suite().string("lastAuthenticatedAccountId"), "0");
  EXPECT_EQ(suite().string("lastAuthenticatedSiteId"), "0");
  EXPECT_FALSE(suite().object("passwordReference"));
  EXPECT_FALSE(suite().object("ssoCookie"));
  EXPECT_EQ(suite().boolean("allowLocalSplitTunnelConfig"), false);
  EXPECT_EQ(suite().string("userName"), "alice.acme");

  auto user = service_->currentUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->allowLocalSplitTunnelConfig, std::optional<bool>(false)) << "false, not absent";
  EXPECT_EQ(user->unauthTokenRef, bytes("tok"));
  EXPECT_TRUE(fs::exists(suite().directory() / "user" / ".activeUser.lock"));
  for (const auto& [key, value] : suite().dictionaryRepresentation())
    EXPECT_EQ(key.find("lock"), std::string::npos) << "the record lock is no setting";

  service_->createNewUser("bob", "acme", "17", "4", "ws", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(suite().string("lastAuthenticatedAccountId"), "17");
  EXPECT_EQ(suite().string("lastAuthenticatedSiteId"), "4");
  EXPECT_EQ(suite().boolean("allowLocalSplitTunnelConfig"), true);
  EXPECT_FALSE(suite().object("unauthTokenRef")) << "an absent field removes its key";
  EXPECT_EQ(reasons_.size(), 2u);
}

TEST_F(ActiveUser, ARecordSetByOneServiceIsReadWholeByAnother) {
  CurrentUser full("carol", "corp", "1", "2", "eng", bytes("t"), "198.18.0.9", bytes("i"), bytes("e"), true,
                   bytes("pw-ref"), bytes("cookie-ref"));
  service_->setCurrentUser(full);
  EXPECT_TRUE(logged(lvl::info, "setCurrentUser:carol"));
  // Another process: its own storage and service over the same suite.
  ActiveUserService other(std::make_shared<SharedActiveUserStorage>());
  EXPECT_EQ(other.currentUser(), full);
  EXPECT_EQ(other.serverAddress(), "198.18.0.9");
  EXPECT_EQ(other.legacyUserName(), "carol");
  EXPECT_EQ(other.legacyUserAccount(), "corp");
}

TEST_F(ActiveUser, NoUserWithoutBothNames) {
  EXPECT_FALSE(service_->currentUser());
  suite().set("user", plist::Value("dave"));
  EXPECT_FALSE(service_->currentUser());
  suite().set("account", plist::Value("acme"));
  auto user = service_->currentUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->allowLocalSplitTunnelConfig, std::optional<bool>(false));
  EXPECT_FALSE(user->passwordReference);
}

TEST_F(ActiveUser, DeletingClearsTheRecordButNotTheTunnelKind) {
  storage_->setIdentityRefs(std::vector<Bytes>{bytes("id1"), bytes("id2")});
  storage_->setIsPerAppVPN(true);
  service_->setCurrentUser(CurrentUser("erin", "acme", "5", "6", "w", bytes("t"), "198.18.0.1", bytes("i"),
                                       bytes("e"), true, bytes("p"), bytes("c")));
  service_->markActiveUserAuthenticated();
  reasons_.clear();

  service_->deleteUser();
  EXPECT_TRUE(logged(lvl::info, "deleteUser"));
  EXPECT_EQ(reasons_, std::vector<Reason>{Reason::deleteUser});
  EXPECT_FALSE(service_->currentUser());
  for (const char* key : {"user", "account", "accountId", "siteId", "workspace", "unauthTokenRef", "serverAddress",
                          "includeRoutes", "excludeRoutes", "allowLocalSplitTunnelConfig", "passwordReference",
                          "ssoCookie", "userName"})
    EXPECT_FALSE(suite().object(key)) << key;
  EXPECT_EQ(suite().string("lastAuthenticatedAccountId"), "0");
  EXPECT_EQ(suite().string("lastAuthenticatedSiteId"), "0");
  EXPECT_EQ(suite().boolean("activeUserAuthenticated"), false);
  EXPECT_EQ(storage_->identityRefs(), (std::vector<Bytes>{bytes("id1"), bytes("id2")}));
  EXPECT_TRUE(storage_->isPerAppVPN());

  service_->deleteUser();  // nothing left to delete: still raised
  EXPECT_EQ(reasons_.size(), 2u);
}

TEST_F(ActiveUser, MarkingAuthenticatedRaisesOnlyTheFirstTime) {
  service_->markActiveUserAuthenticated();
  service_->markActiveUserAuthenticated();
  EXPECT_EQ(reasons_, std::vector<Reason>{Reason::activeUserChanged});
  EXPECT_EQ(suite().boolean("activeUserAuthenticated"), true);
  service_->deleteUser();
  reasons_.clear();
  service_->markActiveUserAuthenticated();
  EXPECT_EQ(reasons_, std::vector<Reason>{Reason::activeUserChanged}) << "a delete makes the next one count again";
}

TEST_F(ActiveUser, StaticAddressForNewUsersUpToThirtyCharacters) {
  const std::string thirty(30, '1'), thirtyOne(31, '1');
  struct Case {
    std::optional<std::string> staticIP;
    std::optional<std::string> stored;
  };
  for (const auto& c : {Case{thirty, thirty}, Case{thirtyOne, std::nullopt}, Case{std::nullopt, std::nullopt},
                        Case{"198.18.0.77", "198.18.0.77"}}) {
    suite().set("serverAddress", plist::Value("previous"));
    if (c.staticIP) standard().set("newUsersStaticIP", plist::Value(*c.staticIP));
    else standard().remove("newUsersStaticIP");
    service_->setServerAddressForNewUser();
    EXPECT_EQ(service_->serverAddress(), c.stored) << c.staticIP.value_or("none");
  }
  EXPECT_TRUE(logged(lvl::info, "setServerAddressForNewUser: new user static ip: [" + thirty + "]"));
  EXPECT_FALSE(suite().object("newUsersStaticIP")) << "the static address lives in the standard store";
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(ActiveUser, WhichSettersRaise) {
  service_->setServerAddress("198.18.0.1");
  service_->setServerAddress("198.18.0.1");
  EXPECT_EQ(reasons_, (std::vector<Reason>{Reason::setServerAddress, Reason::setServerAddress}));
  EXPECT_TRUE(logged(lvl::trace, "ActiveUserService setServerAddress: 198.18.0.1"));
  service_->setServerAddress(std::nullopt);
  EXPECT_TRUE(logged(lvl::trace, "ActiveUserService setServerAddress: nil"));
  EXPECT_FALSE(service_->serverAddress());
  reasons_.clear();
  service_->setServerAddressForPendingUser("198.18.0.2");
  EXPECT_EQ(service_->serverAddress(), "198.18.0.2");
  service_->setRoutes(bytes("in"), bytes("out"));
  EXPECT_EQ(storage_->includeRoutes(), bytes("in"));
  EXPECT_EQ(storage_->excludeRoutes(), bytes("out"));
  service_->setRoutes(std::nullopt, std::nullopt);
  EXPECT_FALSE(storage_->includeRoutes());
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(ActiveUser, TheCallbackMayCallTheServiceAgain) {
  std::optional<CurrentUser> seen;
  service_->setTunnelConfigurationUpdater([&](Reason) { seen = service_->currentUser(); });
  service_->createNewUser("gus", "acme", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->user, "gus");
  service_->setTunnelConfigurationUpdater(nullptr);
  service_->deleteUser();  // no callback: still clears
  EXPECT_FALSE(service_->currentUser());
}

TEST_F(ActiveUser, LegacyNameSplitsAtTheLastDot) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> name, account;
  };
  for (const auto& c : {Case{"first.last@example.com.acme", "first.last@example.com", "acme"},
                        Case{"nodot", std::nullopt, std::nullopt}, Case{"user.", "user", ""},
                        Case{".acct", "", "acct"}, Case{std::nullopt, std::nullopt, std::nullopt}}) {
    if (c.stored) suite().set("userName", plist::Value(*c.stored));
    else suite().remove("userName");
    EXPECT_EQ(service_->legacyUserName(), c.name) << c.stored.value_or("none");
    EXPECT_EQ(service_->legacyUserAccount(), c.account) << c.stored.value_or("none");
  }
}

TEST_F(ActiveUser, PrivacyPolicyAndSplitTunnelPolicy) {
  EXPECT_FALSE(service_->isAgreedToPrivatePolicy());
  suite().set("isAgreedToPrivatePolicy", plist::Value(true));
  EXPECT_TRUE(service_->isAgreedToPrivatePolicy());

  EXPECT_FALSE(service_->canConfigureLocalSplitTunnel());
  suite().set("allowLocalSplitTunnelConfig", plist::Value(true));
  EXPECT_TRUE(service_->canConfigureLocalSplitTunnel());
  storage_->setIsPerAppVPN(true);
  EXPECT_FALSE(service_->canConfigureLocalSplitTunnel());
  EXPECT_TRUE(logged(lvl::info, "Avoid configure split tunnel on PerAppVPN"));
}

TEST_F(ActiveUser, StorageMembersWriteOnlyChangesAndReadOnlyTheirType) {
  auto inode = [&](const char* key) {
    struct stat st {};
    auto file = suite().directory() / "user" / *defaults::Suite::fileNameForKey(key);
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(storage_->setWorkspace("ws"));
  auto first = inode("workspace");
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(storage_->setWorkspace("ws"));
  EXPECT_EQ(inode("workspace"), first) << "an unchanged value is not written again";
  ASSERT_TRUE(storage_->set(plist::Value("ws"), "workspace"));
  EXPECT_NE(inode("workspace"), first) << "set() writes even an unchanged value";

  ASSERT_TRUE(storage_->setWorkspace(std::nullopt));
  EXPECT_FALSE(storage_->workspace());
  EXPECT_EQ(inode("workspace"), 0u);

  suite().set("user", plist::Value(42));
  EXPECT_FALSE(storage_->currentUser()) << "a number under \"user\" is no user name";
  suite().set("identityRefs", plist::Value(plist::Array{plist::Value(plist::Data(bytes("a"))), plist::Value("x")}));
  EXPECT_FALSE(storage_->identityRefs());
  suite().set("isPerAppVPN", plist::Value("yes"));
  EXPECT_FALSE(storage_->isPerAppVPN());
  ASSERT_TRUE(storage_->setIsPerAppVPN(false));
  EXPECT_EQ(suite().boolean("isPerAppVPN"), false);
}

// Without the shared suite (the app group's container does not exist) the
// members live in the standard store, the keyed values are not there at all,
// and a save that cannot be completed writes nothing.
TEST(ActiveUserWithoutSuite, SaveFailsWholeAndMembersUseTheStandardStore) {
  paths::ScopedTestRoot root;
  zavo::testing::LogCapture logs;
  auto storage = std::make_shared<SharedActiveUserStorage>();
  ASSERT_FALSE(storage->isAvailable());
  ActiveUserService service(storage);
  std::vector<Reason> reasons;
  service.setTunnelConfigurationUpdater([&](Reason r) { reasons.push_back(r); });

  service.createNewUser("hal", "acme", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
  EXPECT_TRUE(reasons.empty());
  bool failed = false;
  for (const auto& r : logs.at(lvl::err)) failed |= r.message == "Failed to save current user";
  EXPECT_TRUE(failed);
  EXPECT_FALSE(storage->currentUser()) << "no half record in the standard store";
  EXPECT_FALSE(service.currentUser());

  EXPECT_TRUE(storage->setCurrentUser("hal"));
  EXPECT_TRUE(storage->setCurrentAccount("acme"));
  EXPECT_EQ(storage->stores().standard->string("user"), "hal");
  auto user = service.currentUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->allowLocalSplitTunnelConfig, std::optional<bool>(false));
  EXPECT_FALSE(user->passwordReference || user->ssoCookie);

  EXPECT_FALSE(storage->set(plist::Value("x"), "userName"));
  EXPECT_FALSE(storage->string("userName"));
  EXPECT_FALSE(storage->data("passwordReference"));
  EXPECT_FALSE(storage->boolForKey("allowLocalSplitTunnelConfig"));
  EXPECT_FALSE(storage->stores().standard->object("userName"));
  EXPECT_FALSE(service.legacyUserName());

  service.deleteUser();
  EXPECT_EQ(reasons, std::vector<Reason>{Reason::deleteUser});
  EXPECT_FALSE(service.currentUser());
}

// Two processes switching users while a third reads: every record read is
// one that was written, never a mix of two.
TEST_F(ActiveUser, ConcurrentWritersNeverLeaveATornRecord) {
  std::atomic<bool> stop{false};
  auto writer = [&](std::string user, std::string account) {
    ActiveUserService svc(std::make_shared<SharedActiveUserStorage>());
    for (int i = 0; i < 15; ++i)
      svc.setCurrentUser(CurrentUser(user, account, user + "-id", user + "-site", user + "-ws"));
  };
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    ActiveUserService svc(std::make_shared<SharedActiveUserStorage>());
    while (!stop) {
      if (auto u = svc.currentUser()) {
        ++reads;
        if (u->account != u->user + "-account" || u->accountId != u->user + "-id" ||
            u->siteId != u->user + "-site" || u->workspace != u->user + "-ws")
          ++torn;
      }
    }
  });
  std::thread a(writer, "ann", "ann-account"), b(writer, "ben", "ben-account");
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  auto last = service_->currentUser();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->account, last->user + "-account");
}
