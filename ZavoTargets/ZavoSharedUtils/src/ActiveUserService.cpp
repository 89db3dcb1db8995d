#include "ZavoSharedUtils/ActiveUserService.hpp"

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace lvl = spdlog::level;

namespace {

constexpr const char* kFile = "ActiveUserService";
constexpr std::size_t kMaxStaticAddressLength = 30;

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  detail::logTagged(level, kFile, function, msg);
}

// Characters, not bytes: a UTF-8 continuation byte starts no character.
std::size_t characterCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string orNil(const std::optional<std::string>& s) { return s ? *s : "nil"; }

plist::Value dataValue(const std::vector<std::uint8_t>& b) { return plist::Value(plist::Data(b)); }

std::optional<plist::Value> optionalData(const std::optional<std::vector<std::uint8_t>>& b) {
  return b ? std::optional<plist::Value>(dataValue(*b)) : std::nullopt;
}

SettingsStores storesOf(const std::shared_ptr<ActiveUserStorage>& storage) {
  if (auto* shared = dynamic_cast<SharedActiveUserStorage*>(storage.get())) return shared->stores();
  return SettingsStores::openDefault();
}

}  // namespace

bool DefaultSplitTunnelConfigurationPolicy::canConfigureLocalSplitTunnel() const {
  if (storage_->isPerAppVPN()) {
    detail::logTagged(lvl::info, "SplitTunnelConfigurationPolicy", __func__, "Avoid configure split tunnel on PerAppVPN");
    return false;
  }
  return storage_->boolForKey("allowLocalSplitTunnelConfig");
}

void ActiveUserManaging::markActiveUserAuthenticated() {
  if (activeUserAuthenticated()) return;
  setActiveUserAuthenticated(true);
  raise(TunnelOptionsUpdateReason::activeUserChanged);
}

void ActiveUserManaging::setServerAddressForNewUser() {
  auto address = newUsersStaticIP();
  if (address && characterCount(*address) <= kMaxStaticAddressLength) {
    log(lvl::info, __func__, "setServerAddressForNewUser: new user static ip: [" + *address + "]");
    setServerAddressForPendingUser(address);
  } else {
    setServerAddressForPendingUser(std::nullopt);
  }
}

ActiveUserService::ActiveUserService(std::shared_ptr<ActiveUserStorage> storage)
    : ActiveUserService(storage, std::make_unique<DefaultSplitTunnelConfigurationPolicy>(storage)) {}

ActiveUserService::ActiveUserService(std::shared_ptr<ActiveUserStorage> storage,
                                     std::unique_ptr<SplitTunnelConfigurationPolicy> policy,
                                     std::optional<SettingsStores> stores)
    : storage_(std::move(storage)),
      splitTunnelConfigurationPolicy_(std::move(policy)),
      stores_(stores ? std::move(*stores) : storesOf(storage_)) {
  if (!storage_ || !splitTunnelConfigurationPolicy_ || !stores_.standard)
    throw std::invalid_argument("ActiveUserService needs a storage, a policy and a standard store");
}

template <class F>
auto ActiveUserService::onStateQueue(bool exclusive, F&& body) {
  std::lock_guard<std::mutex> queue(stateQueue_);
  using R = decltype(body());
  if constexpr (std::is_void_v<R>) {
    storage_->withRecordLock(exclusive, body);
  } else {
    std::optional<R> result;
    storage_->withRecordLock(exclusive, [&] { result.emplace(body()); });
    return std::move(*result);
  }
}

ActiveUserManaging::Updater ActiveUserService::tunnelConfigurationUpdater() const {
  std::lock_guard<std::mutex> g(updaterMutex_);
  return tunnelConfigurationUpdater_;
}

void ActiveUserService::setTunnelConfigurationUpdater(Updater updater) {
  std::lock_guard<std::mutex> g(updaterMutex_);
  tunnelConfigurationUpdater_ = std::move(updater);
}

bool ActiveUserService::canConfigureLocalSplitTunnel() const {
  return splitTunnelConfigurationPolicy_->canConfigureLocalSplitTunnel();
}

void ActiveUserService::createNewUser(const std::string& user, const std::string& account,
                                      const std::optional<std::string>& accountId,
                                      const std::optional<std::string>& siteId,
                                      const std::optional<std::string>& workspace,
                                      const std::optional<Bytes>& unauthTokenRef,
                                      const std::optional<std::string>& serverAddress,
                                      const std::optional<Bytes>& includeRoutes,
                                      const std::optional<Bytes>& excludeRoutes,
                                      std::optional<bool> allowLocalSplitTunnelConfig) {
  log(lvl::trace, __func__,
      "createNewUser: name:" + user + ", account:" + account + ", ws:" + orNil(workspace));
  saveUser(CurrentUser(user, account, accountId, siteId, workspace, unauthTokenRef, serverAddress, includeRoutes,
                       excludeRoutes, allowLocalSplitTunnelConfig, std::nullopt, std::nullopt));
}

void ActiveUserService::setCurrentUser(const CurrentUser& user) {
  log(lvl::info, __func__, "setCurrentUser:" + user.user);
  saveUser(user);
}

void ActiveUserService::saveUser(const CurrentUser& user) {
  log(lvl::trace, __func__,
      "saveUser: name:" + user.user + ", account:" + user.account + ", ws:" + orNil(user.workspace));
  bool saved = onStateQueue(true, [&] { return writeUser(user); });
  if (!saved) {
    log(lvl::err, __func__, "Failed to save current user");
    return;
  }
  raise(TunnelOptionsUpdateReason::activeUserChanged);
}

bool ActiveUserService::writeUser(const CurrentUser& u) {
  // Without the shared suite nothing is written: a record half in the
  // standard store would outlive the failure that is reported.
  if (!storage_->isAvailable()) return false;
  auto& s = *storage_;
  bool ok = s.setCurrentUser(u.user);
  ok = s.setCurrentAccount(u.account) && ok;
  ok = s.setAccountId(u.accountId) && ok;
  ok = s.setSiteId(u.siteId) && ok;
  ok = s.setWorkspace(u.workspace) && ok;
  ok = s.setUnauthTokenRef(u.unauthTokenRef) && ok;
  ok = s.setServerAddress(u.serverAddress) && ok;
  ok = s.setIncludeRoutes(u.includeRoutes) && ok;
  ok = s.setExcludeRoutes(u.excludeRoutes) && ok;
  ok = s.set(plist::Value(u.accountId.value_or("0")), "lastAuthenticatedAccountId") && ok;
  ok = s.set(plist::Value(u.siteId.value_or("0")), "lastAuthenticatedSiteId") && ok;
  ok = s.set(optionalData(u.passwordReference), "passwordReference") && ok;
  ok = s.set(optionalData(u.ssoCookie), "ssoCookie") && ok;
  ok = s.set(plist::Value(u.allowLocalSplitTunnelConfig.value_or(false)), "allowLocalSplitTunnelConfig") && ok;
  ok = s.set(plist::Value(u.fullName()), "userName") && ok;
  return ok;
}

std::optional<CurrentUser> ActiveUserService::readUser() {
  auto& s = *storage_;
  auto user = s.currentUser();
  if (!user) return std::nullopt;
  auto account = s.currentAccount();
  if (!account) return std::nullopt;
  return CurrentUser(*user, *account, s.accountId(), s.siteId(), s.workspace(), s.unauthTokenRef(), s.serverAddress(),
                     s.includeRoutes(), s.excludeRoutes(), s.boolForKey("allowLocalSplitTunnelConfig"),
                     s.data("passwordReference"), s.data("ssoCookie"));
}

bool ActiveUserService::clearUser() {
  auto& s = *storage_;
  s.setCurrentUser(std::nullopt);
  s.setCurrentAccount(std::nullopt);
  s.setAccountId(std::nullopt);
  s.setSiteId(std::nullopt);
  s.setWorkspace(std::nullopt);
  s.setUnauthTokenRef(std::nullopt);
  s.setServerAddress(std::nullopt);
  s.setIncludeRoutes(std::nullopt);
  s.setExcludeRoutes(std::nullopt);
  if (!s.isAvailable()) return false;
  s.set(std::nullopt, "allowLocalSplitTunnelConfig");
  s.set(std::nullopt, "passwordReference");
  s.set(std::nullopt, "ssoCookie");
  s.set(std::nullopt, "userName");
  s.set(plist::Value("0"), "lastAuthenticatedAccountId");
  s.set(plist::Value("0"), "lastAuthenticatedSiteId");
  s.set(plist::Value(false), "activeUserAuthenticated");
  return true;
}

std::optional<CurrentUser> ActiveUserService::currentUser() {
  return onStateQueue(false, [&] { return readUser(); });
}

void ActiveUserService::deleteUser() {
  log(lvl::info, __func__, "deleteUser");
  onStateQueue(true, [&] { clearUser(); });
  raise(TunnelOptionsUpdateReason::deleteUser);
}

void ActiveUserService::setServerAddress(const std::optional<std::string>& address) {
  log(lvl::trace, __func__, "ActiveUserService setServerAddress: " + orNil(address));
  onStateQueue(true, [&] { storage_->setServerAddress(address); });
  raise(TunnelOptionsUpdateReason::setServerAddress);
}

void ActiveUserService::setServerAddressForPendingUser(const std::optional<std::string>& address) {
  log(lvl::trace, __func__, "ActiveUserService setServerAddressForPendingUser: " + orNil(address));
  onStateQueue(true, [&] { storage_->setServerAddress(address); });
}

std::optional<std::string> ActiveUserService::serverAddress() {
  return onStateQueue(false, [&] { return storage_->serverAddress(); });
}

void ActiveUserService::setRoutes(const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes) {
  onStateQueue(true, [&] {
    storage_->setIncludeRoutes(includeRoutes);
    storage_->setExcludeRoutes(excludeRoutes);
  });
}

std::optional<std::pair<std::string, std::string>> ActiveUserService::legacyUserNameParts() {
  auto name = storage_->string("userName");
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return std::make_pair(name->substr(0, dot), name->substr(dot + 1));
}

std::optional<std::string> ActiveUserService::legacyUserName() {
  auto parts = onStateQueue(false, [&] { return legacyUserNameParts(); });
  return parts ? std::optional<std::string>(parts->first) : std::nullopt;
}

std::optional<std::string> ActiveUserService::legacyUserAccount() {
  auto parts = onStateQueue(false, [&] { return legacyUserNameParts(); });
  return parts ? std::optional<std::string>(parts->second) : std::nullopt;
}

bool ActiveUserService::isAgreedToPrivatePolicy() {
  return stores_.defaultStore().boolean("isAgreedToPrivatePolicy").value_or(false);
}

bool ActiveUserService::activeUserAuthenticated() const {
  return stores_.defaultStore().boolean("activeUserAuthenticated").value_or(false);
}

void ActiveUserService::setActiveUserAuthenticated(bool value) {
  auto& store = stores_.defaultStore();
  if (store.boolean("activeUserAuthenticated") == value) return;
  try {
    store.set("activeUserAuthenticated", plist::Value(value));
  } catch (const defaults::DefaultsError& e) {
    log(lvl::err, __func__, std::string("Failed to write activeUserAuthenticated: ") + e.what());
  }
}

std::optional<std::string> ActiveUserService::newUsersStaticIP() const {
  return stores_.standard->string("newUsersStaticIP");
}

}  // namespace zavo
