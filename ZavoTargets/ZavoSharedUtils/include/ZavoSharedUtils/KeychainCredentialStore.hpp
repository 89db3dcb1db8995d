#pragma once
// Secrets of the client side (user passwords, the unauthenticated-tunnel
// token, the single-sign-on cookie) as generic-password items in the
// keychain. Callers keep only the persistent reference that a save returns,
// never the secret.
//
// Two keychains: new items always go into the primary ("data-protection")
// keychain; reads and deletes look there first and then in the legacy
// keychain, where earlier versions may have left items. On Linux the primary
// keychain is the process's own (the user's for user processes, the system's
// for root services) and there is no legacy keychain unless one is given.
#include <zavo/keychain/keychain.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZavoSharedUtils/CredentialDeleting.hpp"

namespace zavo {

class KeychainCredentialStore final : public CredentialDeleting {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The process's keychain (keychain::Keychain::openDefault()), no legacy one.
  KeychainCredentialStore();
  // `legacy` may be null: every legacy lookup then finds nothing.
  KeychainCredentialStore(std::shared_ptr<keychain::Keychain> dataProtection,
                          std::shared_ptr<keychain::Keychain> legacy);

  // The access group every item is written with.
  static constexpr const char* kAccessGroup = "QX7WD2RM5T.com.zavonetworks.mac.ZavoClient";

  // Saves into the item `inKeychainItem` names when it resolves (in place),
  // else into a new item. Returns the reference that now holds the secret,
  // which the caller stores in place of the old one; none on failure.
  std::optional<Bytes> savePassword(const std::string& password, const std::optional<Bytes>& inKeychainItem);
  std::optional<Bytes> savePasswordWithData(const Bytes& data, const std::optional<Bytes>& inKeychainItem);

  void removePasswordWithPersistentReference(const Bytes& reference);
  std::optional<std::string> getPasswordWithPersistentReference(const Bytes& reference);
  std::optional<Bytes> getDataWithPersistentReference(const Bytes& reference);

  // Copies a legacy item into the primary keychain; none when the reference
  // already names a primary item, or names nothing. Never removes the legacy item.
  std::optional<Bytes> copyTokenToDataProtectionKeychain(const Bytes& from);
  void removeLegacyKeychainItem(const Bytes& reference);
  void removeDataProtectionKeychainItem(const Bytes& reference);

  // CredentialDeleting
  void deleteCredential(const Bytes& persistentReference) override {
    removePasswordWithPersistentReference(persistentReference);
  }

 private:
  keychain::Keychain* keychainFor(bool useDataProtection) const;
  bool deleteItem(const Bytes& persistentReference, bool useDataProtection);
  std::optional<Bytes> copyData(const Bytes& persistentReference, bool useDataProtection);

  std::shared_ptr<keychain::Keychain> dataProtection_;
  std::shared_ptr<keychain::Keychain> legacy_;
};

}  // namespace zavo
