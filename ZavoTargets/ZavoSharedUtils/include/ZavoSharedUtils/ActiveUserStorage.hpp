#pragma once
// The active user's record in the shared settings suite, and the stores it
// lives in.
//
// Each member is one key of the suite "QX7WD2RM5T.group" (one file per key
// in oslayer/defaults, replaced atomically), so every process reads and
// observes the same user, server address and routes. Readers elsewhere use
// the single keys ("serverAddress", "userName", "passwordReference", ...);
// the record as a whole is kept consistent by withRecordLock(), a lock that
// every process's active-user service takes around reading or writing it.
#include <zavo/defaults/defaults.hpp>
#include <zavo/plist/plist.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// The stores behind the published settings values: the shared suite when
// this process can open it, and the process's standard domain.
struct SettingsStores {
  std::shared_ptr<defaults::Suite> shared;    // absent when the suite cannot be opened
  std::shared_ptr<defaults::Suite> standard;  // the process's standard settings domain
  defaults::Suite& defaultStore() const { return shared ? *shared : *standard; }

  // The suite of the app group when its container exists (the product is
  // installed), and the standard store of Suite::standardDomain().
  static SettingsStores openDefault();
};

class ActiveUserStorage {
 public:
  using Bytes = std::vector<std::uint8_t>;
  virtual ~ActiveUserStorage() = default;

  virtual bool isAvailable() const = 0;

  // Members bound to the keys "user", "account", "accountId", "siteId",
  // "workspace", "unauthTokenRef", "serverAddress", "includeRoutes",
  // "excludeRoutes", "identityRefs", "isPerAppVPN". Setters store nothing
  // when the value is already stored, remove the key for an absent value,
  // and give false when the store refused the write.
  virtual std::optional<std::string> currentUser() const = 0;
  virtual bool setCurrentUser(const std::optional<std::string>& value) = 0;
  virtual std::optional<std::string> currentAccount() const = 0;
  virtual bool setCurrentAccount(const std::optional<std::string>& value) = 0;
  virtual std::optional<std::string> accountId() const = 0;
  virtual bool setAccountId(const std::optional<std::string>& value) = 0;
  virtual std::optional<std::string> siteId() const = 0;
  virtual bool setSiteId(const std::optional<std::string>& value) = 0;
  virtual std::optional<std::string> workspace() const = 0;
  virtual bool setWorkspace(const std::optional<std::string>& value) = 0;
  virtual std::optional<Bytes> unauthTokenRef() const = 0;
  virtual bool setUnauthTokenRef(const std::optional<Bytes>& value) = 0;
  virtual std::optional<std::string> serverAddress() const = 0;
  virtual bool setServerAddress(const std::optional<std::string>& value) = 0;
  virtual std::optional<Bytes> includeRoutes() const = 0;
  virtual bool setIncludeRoutes(const std::optional<Bytes>& value) = 0;
  virtual std::optional<Bytes> excludeRoutes() const = 0;
  virtual bool setExcludeRoutes(const std::optional<Bytes>& value) = 0;
  virtual std::optional<std::vector<Bytes>> identityRefs() const = 0;
  virtual bool setIdentityRefs(const std::optional<std::vector<Bytes>>& value) = 0;
  virtual bool isPerAppVPN() const = 0;
  virtual bool setIsPerAppVPN(bool value) = 0;

  // Keyed access to the shared suite only: absent, absent and false without
  // it; set() then does nothing and gives false. set() writes even an
  // unchanged value; an absent value removes the key.
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<Bytes> data(std::string_view key) const = 0;
  virtual bool boolForKey(std::string_view key) const = 0;
  virtual bool set(const std::optional<plist::Value>& value, std::string_view key) = 0;

  // Runs `body` while holding the record's lock across processes (shared for
  // reads, exclusive for writes), so that no reader sees a record half
  // written by another process and two writers never interleave.
  virtual void withRecordLock(bool exclusive, const std::function<void()>& body) = 0;
};

class SharedActiveUserStorage final : public ActiveUserStorage {
 public:
  SharedActiveUserStorage();  // SettingsStores::openDefault()
  explicit SharedActiveUserStorage(SettingsStores stores);

  bool isAvailable() const override { return stores_.shared != nullptr; }

  std::optional<std::string> currentUser() const override { return stringMember("user"); }
  bool setCurrentUser(const std::optional<std::string>& v) override { return setMember("user", v); }
  std::optional<std::string> currentAccount() const override { return stringMember("account"); }
  bool setCurrentAccount(const std::optional<std::string>& v) override { return setMember("account", v); }
  std::optional<std::string> accountId() const override { return stringMember("accountId"); }
  bool setAccountId(const std::optional<std::string>& v) override { return setMember("accountId", v); }
  std::optional<std::string> siteId() const override { return stringMember("siteId"); }
  bool setSiteId(const std::optional<std::string>& v) override { return setMember("siteId", v); }
  std::optional<std::string> workspace() const override { return stringMember("workspace"); }
  bool setWorkspace(const std::optional<std::string>& v) override { return setMember("workspace", v); }
  std::optional<Bytes> unauthTokenRef() const override { return dataMember("unauthTokenRef"); }
  bool setUnauthTokenRef(const std::optional<Bytes>& v) override { return setMember("unauthTokenRef", v); }
  std::optional<std::string> serverAddress() const override { return stringMember("serverAddress"); }
  bool setServerAddress(const std::optional<std::string>& v) override { return setMember("serverAddress", v); }
  std::optional<Bytes> includeRoutes() const override { return dataMember("includeRoutes"); }
  bool setIncludeRoutes(const std::optional<Bytes>& v) override { return setMember("includeRoutes", v); }
  std::optional<Bytes> excludeRoutes() const override { return dataMember("excludeRoutes"); }
  bool setExcludeRoutes(const std::optional<Bytes>& v) override { return setMember("excludeRoutes", v); }
  std::optional<std::vector<Bytes>> identityRefs() const override;
  bool setIdentityRefs(const std::optional<std::vector<Bytes>>& v) override;
  bool isPerAppVPN() const override { return stores_.defaultStore().boolean("isPerAppVPN").value_or(false); }
  bool setIsPerAppVPN(bool v) override { return writeMember("isPerAppVPN", plist::Value(v)); }

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<Bytes> data(std::string_view key) const override;
  bool boolForKey(std::string_view key) const override;
  bool set(const std::optional<plist::Value>& value, std::string_view key) override;

  void withRecordLock(bool exclusive, const std::function<void()>& body) override;

  const SettingsStores& stores() const { return stores_; }

 private:
  std::optional<std::string> stringMember(std::string_view key) const;
  std::optional<Bytes> dataMember(std::string_view key) const;
  bool setMember(std::string_view key, const std::optional<std::string>& value);
  bool setMember(std::string_view key, const std::optional<Bytes>& value);
  bool writeMember(std::string_view key, const std::optional<plist::Value>& value);

  SettingsStores stores_;
  std::mutex lockFileMutex_;
  std::atomic<bool> lockWarned_{false};
};

}  // namespace zavo
