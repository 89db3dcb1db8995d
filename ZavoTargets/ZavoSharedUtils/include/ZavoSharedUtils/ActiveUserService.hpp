#pragma once
// The one place through which a client-side process creates, switches,
// changes and deletes the active user, and learns which of these changes the
// running tunnel must take over (through tunnelConfigurationUpdater).
#include <ZavoSharedObjects/CurrentUser.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZavoSharedUtils/ActiveUserStorage.hpp"
#include "ZavoSharedUtils/SplitTunnelConfigurationPolicy.hpp"
#include "ZavoSharedUtils/TunnelOptionsUpdateReason.hpp"

namespace zavo {

class ActiveUserManaging {
 public:
  using Updater = std::function<void(TunnelOptionsUpdateReason)>;
  using Bytes = std::vector<std::uint8_t>;
  virtual ~ActiveUserManaging() = default;

  virtual Updater tunnelConfigurationUpdater() const = 0;  // empty when none
  virtual void setTunnelConfigurationUpdater(Updater updater) = 0;
  virtual bool canConfigureLocalSplitTunnel() const = 0;
  virtual void createNewUser(const std::string& user, const std::string& account,
                             const std::optional<std::string>& accountId, const std::optional<std::string>& siteId,
                             const std::optional<std::string>& workspace, const std::optional<Bytes>& unauthTokenRef,
                             const std::optional<std::string>& serverAddress,
                             const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes,
                             std::optional<bool> allowLocalSplitTunnelConfig) = 0;
  virtual void setCurrentUser(const CurrentUser& user) = 0;
  virtual std::optional<CurrentUser> currentUser() = 0;
  virtual void deleteUser() = 0;
  virtual void setServerAddress(const std::optional<std::string>& address) = 0;
  virtual void setServerAddressForPendingUser(const std::optional<std::string>& address) = 0;
  virtual std::optional<std::string> serverAddress() = 0;
  virtual void setRoutes(const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes) = 0;
  virtual std::optional<std::string> legacyUserName() = 0;
  virtual std::optional<std::string> legacyUserAccount() = 0;
  virtual bool isAgreedToPrivatePolicy() = 0;

  // Provided for every implementation.
  void createNewUser(const std::string& user, const std::string& account, const std::optional<std::string>& accountId,
                     const std::optional<std::string>& siteId, const std::optional<std::string>& workspace,
                     const std::optional<Bytes>& unauthTokenRef, const std::optional<std::string>& serverAddress,
                     const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes) {
    createNewUser(user, account, accountId, siteId, workspace, unauthTokenRef, serverAddress, includeRoutes,
                  excludeRoutes, std::nullopt);
  }
  // Sets "activeUserAuthenticated" and raises activeUserChanged, the first time only.
  void markActiveUserAuthenticated();
  // Stores the static address for new users ("newUsersStaticIP", at most 30
  // characters) as the pending user's server address, or removes it.
  void setServerAddressForNewUser();

 protected:
  // The published values these two rely on.
  virtual bool activeUserAuthenticated() const = 0;
  virtual void setActiveUserAuthenticated(bool value) = 0;
  virtual std::optional<std::string> newUsersStaticIP() const = 0;
  void raise(TunnelOptionsUpdateReason reason) const {
    if (auto updater = tunnelConfigurationUpdater()) updater(reason);
  }
};

class ActiveUserService final : public ActiveUserManaging, public std::enable_shared_from_this<ActiveUserService> {
 public:
  // The policy defaults to DefaultSplitTunnelConfigurationPolicy over the
  // same storage. `stores` hold the published values the service uses
  // directly; by default those of the storage, or SettingsStores::openDefault().
  explicit ActiveUserService(std::shared_ptr<ActiveUserStorage> storage);
  ActiveUserService(std::shared_ptr<ActiveUserStorage> storage,
                    std::unique_ptr<SplitTunnelConfigurationPolicy> splitTunnelConfigurationPolicy,
                    std::optional<SettingsStores> stores = std::nullopt);

  using ActiveUserManaging::createNewUser;

  Updater tunnelConfigurationUpdater() const override;
  void setTunnelConfigurationUpdater(Updater updater) override;
  bool canConfigureLocalSplitTunnel() const override;
  void createNewUser(const std::string& user, const std::string& account, const std::optional<std::string>& accountId,
                     const std::optional<std::string>& siteId, const std::optional<std::string>& workspace,
                     const std::optional<Bytes>& unauthTokenRef, const std::optional<std::string>& serverAddress,
                     const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes,
                     std::optional<bool> allowLocalSplitTunnelConfig) override;
  void setCurrentUser(const CurrentUser& user) override;
  std::optional<CurrentUser> currentUser() override;
  void deleteUser() override;
  void setServerAddress(const std::optional<std::string>& address) override;
  void setServerAddressForPendingUser(const std::optional<std::string>& address) override;
  std::optional<std::string> serverAddress() override;
  void setRoutes(const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes) override;
  std::optional<std::string> legacyUserName() override;
  std::optional<std::string> legacyUserAccount() override;
  bool isAgreedToPrivatePolicy() override;

  static constexpr const char* kStateQueueLabel = "com.zavonetworks.zavosharedutils.activeuserservice";

 protected:
  bool activeUserAuthenticated() const override;
  void setActiveUserAuthenticated(bool value) override;
  std::optional<std::string> newUsersStaticIP() const override;

 private:
  void saveUser(const CurrentUser& user);
  bool writeUser(const CurrentUser& user);
  std::optional<CurrentUser> readUser();
  bool clearUser();
  std::optional<std::pair<std::string, std::string>> legacyUserNameParts();
  // Runs `body` with this process's state lock and the record's lock across processes.
  template <class F>
  auto onStateQueue(bool exclusive, F&& body);

  std::shared_ptr<ActiveUserStorage> storage_;
  std::unique_ptr<SplitTunnelConfigurationPolicy> splitTunnelConfigurationPolicy_;
  SettingsStores stores_;
  std::mutex stateQueue_;  // serial: every record access of this process
  mutable std::mutex updaterMutex_;
  Updater tunnelConfigurationUpdater_;
};

}  // namespace zavo
