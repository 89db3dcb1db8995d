#pragma once
// Keychain items on Linux: generic passwords, identities (an X.509 certificate
// with its private key) and keys, each named by an opaque persistent reference.
//
// A keychain is one encrypted file per scope:
//   user:   <userDataDir>/keychain/login.keychain    (the user's own, 0600)
//   system: <stateDir>/keychain/system.keychain      (root only, 0600)
// The whole item set is sealed with AES-256-GCM under a random 256-bit key
// kept beside it in a key file of mode 0600. A file that fails to decrypt or to
// authenticate makes every operation fail with Status::decode; it never yields
// data and is never overwritten. Writes replace the file atomically (temporary
// file, fsync, rename, directory fsync) under an exclusive file lock, so
// processes sharing a keychain never lose each other's changes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo::keychain {

using Bytes = std::vector<std::uint8_t>;

// Result codes; the numbers are the ones callers of the platform keychain
// already know (0 success, -25300 no item matched).
enum class Status : std::int32_t {
  success = 0,
  io = -36,                 // the file system refused
  param = -50,              // invalid argument
  notAvailable = -25291,    // this keychain cannot be used by this process
  authFailed = -25293,      // the scope belongs to another user, or to root
  invalidKeychain = -25295, // key file or directory not private, or unusable
  duplicateItem = -25299,
  itemNotFound = -25300,
  decode = -26275,          // the keychain file failed to authenticate or decode
};

// The text of a status, or none for a number this keychain never returns.
std::optional<std::string> errorMessage(std::int32_t status);
inline std::optional<std::string> errorMessage(Status s) { return errorMessage(static_cast<std::int32_t>(s)); }

enum class Scope { user, system };
enum class ItemClass { genericPassword, identity, key };

// When an item may be read. The file keychain is readable whenever its files
// are (there is no lock screen to wait for), which is the "after first
// unlock" meaning; the value is kept for callers that look at it.
enum class Accessibility { afterFirstUnlock, afterFirstUnlockThisDeviceOnly, whenUnlocked, whenUnlockedThisDeviceOnly };

struct Attributes {
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> label;
  std::optional<std::string> accessGroup;
  std::optional<Bytes> applicationTag;  // keys and identities
  Accessibility accessible = Accessibility::afterFirstUnlock;
  bool synchronizable = false;
  bool operator==(const Attributes&) const = default;
};

struct Item {
  ItemClass itemClass = ItemClass::genericPassword;
  Bytes persistentRef;  // assigned by add(); ignored when adding
  Attributes attributes;
  // Generic password: the secret. Key: the private key (PKCS#8 DER) or the
  // public key (SubjectPublicKeyInfo DER). Identity: the private key (PKCS#8 DER).
  Bytes data;
  Bytes certificate;  // identity: the certificate (DER)
  std::int64_t creationDate = 0;      // seconds since 1970
  std::int64_t modificationDate = 0;  // seconds since 1970
};

enum class SynchronizableMatch { no, yes, any };

// Every field present must match; an empty query matches every item.
struct Query {
  std::optional<ItemClass> itemClass;
  std::optional<Bytes> persistentRef;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> label;
  std::optional<std::string> accessGroup;
  std::optional<Bytes> applicationTag;
  SynchronizableMatch synchronizable = SynchronizableMatch::no;
  bool matches(const Item& item) const;
};

// What update() changes in every matching item.
struct Changes {
  std::optional<Attributes> attributes;
  std::optional<Bytes> data;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The file keychain of a scope. The user scope is the calling user's (its
  // files under the effective uid's data directory); the system scope is
  // root's and answers Status::authFailed to anyone else.
  static std::shared_ptr<Keychain> open(Scope scope);
  // The keychain for this process: system for root, user otherwise.
  static std::shared_ptr<Keychain> openDefault();
  // A file keychain in `directory`, named `name` (files <name>.keychain,
  // <name>.key, <name>.lock); the directory must belong to the caller.
  static std::shared_ptr<Keychain> openAt(std::filesystem::path directory, std::string name);
  // A keychain kept in memory only, for tests.
  static std::shared_ptr<Keychain> inMemory();

  // Adds an item; on success *persistentRef (when given) receives its new
  // reference. A generic password with the service, account and access
  // group of an existing one gives Status::duplicateItem.
  Status add(const Item& item, Bytes* persistentRef = nullptr);
  // The first matching item (or all of them), in the order they were added.
  Status copyMatching(const Query& query, Item* first);
  Status copyAll(const Query& query, std::vector<Item>* items);
  // Changes every matching item; Status::itemNotFound when none matched.
  Status update(const Query& query, const Changes& changes);
  // Deletes every matching item; Status::itemNotFound when none matched.
  Status remove(const Query& query);

  // Where the keychain keeps its items, for messages ("memory" in memory).
  virtual std::string location() const = 0;

 protected:
  // Runs `body` over the item set as one step: when `write` is true and the
  // body returns success, the changed set is stored before transact()
  // returns; anything else leaves the stored set as it was.
  virtual Status transact(bool write, const std::function<Status(std::vector<Item>&)>& body) = 0;
};

// A new random persistent reference (exposed for tests of reference handling).
Bytes newPersistentReference();

}  // namespace zavo::keychain
