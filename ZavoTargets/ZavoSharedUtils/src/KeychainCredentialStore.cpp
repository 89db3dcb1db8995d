#include "ZavoSharedUtils/KeychainCredentialStore.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "SourceTaggedLog.hpp"

namespace zavo {

using keychain::Keychain;
using keychain::Status;
namespace lvl = spdlog::level;

namespace {

constexpr const char* kFile = "KeychainCredentialStore";
constexpr std::int32_t kItemNotFound = static_cast<std::int32_t>(Status::itemNotFound);

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  detail::logTagged(level, kFile, function, msg);
}

std::int32_t code(Status s) { return static_cast<std::int32_t>(s); }

// A random (version 4) UUID in its usual upper-case text form.
std::string newUUIDString() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a UUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool isValidUTF8(const std::vector<std::uint8_t>& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore() : KeychainCredentialStore(Keychain::openDefault(), nullptr) {}

KeychainCredentialStore::KeychainCredentialStore(std::shared_ptr<Keychain> dataProtection,
                                                 std::shared_ptr<Keychain> legacy)
    : dataProtection_(std::move(dataProtection)), legacy_(std::move(legacy)) {
  if (!dataProtection_) throw std::invalid_argument("KeychainCredentialStore needs a keychain");
}

Keychain* KeychainCredentialStore::keychainFor(bool useDataProtection) const {
  return useDataProtection ? dataProtection_.get() : legacy_.get();
}

std::optional<KeychainCredentialStore::Bytes> KeychainCredentialStore::savePassword(
    const std::string& password, const std::optional<Bytes>& inKeychainItem) {
  log(lvl::trace, __func__, "save password");
  if (password.empty()) log(lvl::warn, __func__, "password is empty");
  auto result = savePasswordWithData(Bytes(password.begin(), password.end()), inKeychainItem);
  if (!result) {
    log(lvl::err, __func__, "savePasswordWithData failed! res in nil");
    return std::nullopt;
  }
  return result;
}

std::optional<KeychainCredentialStore::Bytes> KeychainCredentialStore::savePasswordWithData(
    const Bytes& data, const std::optional<Bytes>& inKeychainItem) {
  constexpr const char* fn = "savePasswordWithData";
  // The item a failed in-place update leaves behind, removed once its
  // replacement exists: the caller forgets its reference.
  Keychain* staleIn = nullptr;

  if (inKeychainItem) {
    keychain::Query lookup;
    lookup.persistentRef = *inKeychainItem;
    keychain::Item found;
    Keychain* foundIn = dataProtection_.get();
    Status s = dataProtection_->copyMatching(lookup, &found);
    if (s != Status::success && legacy_) {
      Status ls = legacy_->copyMatching(lookup, &found);
      if (ls == Status::success) foundIn = legacy_.get();
      if (ls == Status::success || s == Status::itemNotFound) s = ls;
    }
    if (s == Status::success) {
      log(lvl::debug, fn, "savePassword: found existing item for reference, try to update new data");
      // Matched by reference as well, so that exactly this item changes even
      // when it has no service.
      keychain::Query update;
      update.itemClass = keychain::ItemClass::genericPassword;
      update.persistentRef = *inKeychainItem;
      update.service = found.attributes.service;
      update.synchronizable = keychain::SynchronizableMatch::any;
      keychain::Changes changes;
      changes.data = data;
      Status us = foundIn->update(update, changes);
      if (us == Status::success) {
        log(lvl::trace, fn, "savePassword: data was updated successfully");
        return inKeychainItem;
      }
      if (auto text = keychain::errorMessage(us)) log(lvl::warn, fn, "savePassword: updating data failed, error:" + *text);
      staleIn = foundIn;
    } else if (auto text = keychain::errorMessage(s)) {
      log(lvl::err, fn, "savePassword: failed updating data, error:" + *text);
    }
  }

  log(lvl::trace, fn, "savePassword: no persistent reference was provided, or the update failed. Add a new keychain item");
  keychain::Item item;
  item.itemClass = keychain::ItemClass::genericPassword;
  item.attributes.service = newUUIDString();
  item.attributes.accessible = keychain::Accessibility::afterFirstUnlock;
  item.attributes.accessGroup = kAccessGroup;
  item.data = data;
  Bytes reference;
  Status s = dataProtection_->add(item, &reference);
  if (s == Status::success && !reference.empty()) {
    log(lvl::debug, fn, "savePassword: data was updated successfully");
    if (staleIn) {
      keychain::Query old;
      old.itemClass = keychain::ItemClass::genericPassword;
      old.persistentRef = *inKeychainItem;
      old.synchronizable = keychain::SynchronizableMatch::any;
      Status rs = staleIn->remove(old);
      if (rs != Status::success && rs != Status::itemNotFound)
        log(lvl::warn, fn, "savePassword: failed to remove the item that could not be updated, status:" +
                               std::to_string(code(rs)));
    }
    return reference;
  }
  if (auto text = keychain::errorMessage(s))
    log(lvl::err, fn, "savePassword: failed saving pass with status:" + std::to_string(code(s)) + ", error:" + *text);
  else
    log(lvl::err, fn, "savePassword: failed saving to keychain, status error:" + std::to_string(code(s)));
  log(lvl::warn, fn, "savePassword: failed to save data");
  return std::nullopt;
}

void KeychainCredentialStore::removePasswordWithPersistentReference(const Bytes& reference) {
  log(lvl::debug, __func__, "removePasswordWithPersistentReference");
  if (!deleteItem(reference, true)) deleteItem(reference, false);
}

std::optional<std::string> KeychainCredentialStore::getPasswordWithPersistentReference(const Bytes& reference) {
  auto data = getDataWithPersistentReference(reference);
  if (!data) {
    log(lvl::debug, __func__, "getPasswordWithPersistentReference: can't find pass");
    return std::nullopt;
  }
  if (!isValidUTF8(*data)) return std::nullopt;
  return std::string(data->begin(), data->end());
}

std::optional<KeychainCredentialStore::Bytes> KeychainCredentialStore::getDataWithPersistentReference(
    const Bytes& reference) {
  if (auto data = copyData(reference, true)) return data;
  return copyData(reference, false);
}

std::optional<KeychainCredentialStore::Bytes> KeychainCredentialStore::copyTokenToDataProtectionKeychain(
    const Bytes& from) {
  if (copyData(from, true)) return std::nullopt;
  auto legacyData = copyData(from, false);
  if (!legacyData) return std::nullopt;
  auto reference = savePasswordWithData(*legacyData, std::nullopt);
  if (reference) {
    log(lvl::info, __func__, "token keychain migration: token copied to data-protection keychain");
    return reference;
  }
  log(lvl::err, __func__, "token keychain migration: write to data-protection keychain failed");
  return std::nullopt;
}

void KeychainCredentialStore::removeLegacyKeychainItem(const Bytes& reference) { deleteItem(reference, false); }

void KeychainCredentialStore::removeDataProtectionKeychainItem(const Bytes& reference) { deleteItem(reference, true); }

bool KeychainCredentialStore::deleteItem(const Bytes& persistentReference, bool useDataProtection) {
  Keychain* kc = keychainFor(useDataProtection);
  if (!kc) return false;
  keychain::Query q;
  q.itemClass = keychain::ItemClass::genericPassword;
  q.persistentRef = persistentReference;
  Status s = kc->remove(q);
  if (s != Status::success && s != Status::itemNotFound)
    log(lvl::warn, __func__,
        "removePassword: Failed to remove password (dataProtection:" + std::string(useDataProtection ? "1" : "0") +
            "):" + std::to_string(code(s)));
  return s == Status::success;
}

std::optional<KeychainCredentialStore::Bytes> KeychainCredentialStore::copyData(const Bytes& persistentReference,
                                                                               bool useDataProtection) {
  Keychain* kc = keychainFor(useDataProtection);
  if (!kc) return std::nullopt;
  const std::string flag = useDataProtection ? "1" : "0";
  keychain::Query q;
  q.itemClass = keychain::ItemClass::genericPassword;
  q.persistentRef = persistentReference;
  // The legacy lookup matches synchronizable and other items alike.
  q.synchronizable = useDataProtection ? keychain::SynchronizableMatch::no : keychain::SynchronizableMatch::any;
  keychain::Item item;
  Status s = kc->copyMatching(q, &item);
  if (s == Status::success) {
    log(lvl::trace, __func__, "getData: success (dataProtection:" + flag + ")");
    return std::move(item.data);
  }
  if (code(s) != kItemNotFound) {
    if (auto text = keychain::errorMessage(s))
      log(lvl::debug, __func__,
          "getData: failed (dataProtection:" + flag + "), status:" + std::to_string(code(s)) + ", " + *text);
  }
  return std::nullopt;
}

}  // namespace zavo
