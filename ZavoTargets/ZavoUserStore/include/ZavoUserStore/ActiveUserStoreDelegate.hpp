#pragma once
// The user store's narrow view of the active-user service, and the adapter
// that gives it over ActiveUserManaging.
#include <ZavoSharedObjects/CurrentUser.hpp>
#include <ZavoSharedUtils/ActiveUserService.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zavo {

class ActiveUserStoreDelegate {
 public:
  virtual ~ActiveUserStoreDelegate() = default;
  // "<user>.<account>" of the current user; none when no user is current.
  virtual std::optional<std::string> currentUserID() = 0;
  virtual void setCurrentUser(const CurrentUser& user) = 0;
  virtual void deleteUser() = 0;
  virtual void setServerAddress(const std::optional<std::string>& address) = 0;
  virtual void setServerAddressForPendingUser(const std::optional<std::string>& address) = 0;
};

class ActiveUserServiceAdapter final : public ActiveUserStoreDelegate {
 public:
  explicit ActiveUserServiceAdapter(std::shared_ptr<ActiveUserManaging> activeUserService)
      : activeUserService_(std::move(activeUserService)) {}

  std::optional<std::string> currentUserID() override {
    auto user = activeUserService_->currentUser();
    if (!user) return std::nullopt;
    return user->uid();
  }
  void setCurrentUser(const CurrentUser& user) override { activeUserService_->setCurrentUser(user); }
  void deleteUser() override { activeUserService_->deleteUser(); }
  void setServerAddress(const std::optional<std::string>& address) override {
    activeUserService_->setServerAddress(address);
  }
  void setServerAddressForPendingUser(const std::optional<std::string>& address) override {
    activeUserService_->setServerAddressForPendingUser(address);
  }

 private:
  std::shared_ptr<ActiveUserManaging> activeUserService_;
};

}  // namespace zavo
