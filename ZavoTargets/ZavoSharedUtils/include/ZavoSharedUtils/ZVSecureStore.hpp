#pragma once
// A small key-value store with the interface of a user-defaults object, kept
// as one property-list file (the JSON form of oslayer/plist) per domain and
// scope. Several processes may open the same store: each keeps a copy in
// memory, watches the file and reloads when another process changes it.
//
// Files:
//   userScope      <user data>/Preferences/<domain>.plist                    0600, the user's
//   appGroupScope  <group container>/Library/Preferences/<domain>.plist      0660, group "zavo"
//   systemScope    <state>/ZavoNetworks/<domain>.plist, through the helper   0600, root's
// A change locks the file's folder, reads the file afresh, changes only its
// own key and replaces the file atomically, so writers of different keys in
// different processes never lose each other's updates.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zavo/combine/cancellable.hpp>
#include <zavo/plist/plist.hpp>

namespace zavo {

namespace xpc {
class Connection;
}

struct ZVSecureStoreError : std::runtime_error {
  enum class Code { invalidScope, invalidDomain, noContainer };
  ZVSecureStoreError(Code c, const std::string& message) : std::runtime_error(message), code(c) {}
  Code code;
};

class ZVSecureStore : public std::enable_shared_from_this<ZVSecureStore> {
 public:
  enum class Scope : int { userScope = 0, appGroupScope = 1, systemScope = 2 };
  static std::optional<Scope> scopeFromRawValue(int raw);

  // A location: a file path (absolute, or "file://" followed by one) or any
  // other URL text.
  struct URL {
    std::string text;
    bool isFileURL() const;
    // The path of a file location ("file://" removed), else empty.
    std::string path() const;
    bool operator==(const URL&) const = default;
  };

  enum class ChangePhase { willChange, didChange };
  using KeyObserver = std::function<void(ChangePhase phase, const std::string& key)>;
  using StoreObserver = std::function<void(ZVSecureStore& store)>;

  static constexpr std::string_view didChangeNotification = "ZVSecureStoreDidChangeNotification";

  // Throws ZVSecureStoreError: an unknown scope, a domain that is not a plain
  // name (letters, digits, '.', '_', '-'; no "/" and no ".."), or the
  // app-group scope without the group container.
  static std::shared_ptr<ZVSecureStore> create(std::optional<std::string> domain = std::nullopt,
                                               Scope scope = Scope::userScope);
  static std::shared_ptr<ZVSecureStore> create(std::optional<std::string> domain, int scope);
  // The process-wide store (no domain, userScope), made on first use.
  static ZVSecureStore& standardStore();
  // The file of `domain` in `scope`; with no domain, the scope's folder.
  // No value for an unknown scope or an invalid domain.
  static std::optional<std::filesystem::path> URLForDomain(const std::optional<std::string>& domain, int scope);
  static std::optional<std::filesystem::path> URLForDomain(const std::optional<std::string>& domain, Scope scope);
  // Change messages are always sent by the store itself.
  static bool automaticallyNotifiesObserversForKey(std::string_view) { return false; }
  // The domain used when none is given: the program's name.
  static std::string defaultDomain();

  ~ZVSecureStore();
  ZVSecureStore(const ZVSecureStore&) = delete;
  ZVSecureStore& operator=(const ZVSecureStore&) = delete;

  const std::filesystem::path& url() const { return url_; }
  Scope scope() const { return scope_; }
  const std::string& domain() const { return domain_; }

  // Reads of the effective view (registered defaults overlaid by the file).
  std::optional<plist::Value> objectForKey(const std::string& key);
  std::optional<std::string> stringForKey(const std::string& key);
  std::optional<plist::Array> arrayForKey(const std::string& key);
  std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key);
  std::optional<plist::Dictionary> dictionaryForKey(const std::string& key);
  std::optional<plist::Data> dataForKey(const std::string& key);
  std::int64_t integerForKey(const std::string& key);
  float floatForKey(const std::string& key);
  double doubleForKey(const std::string& key);
  bool boolForKey(const std::string& key);
  std::optional<URL> urlForKey(const std::string& key);
  plist::Dictionary dictionaryRepresentation();
  // A key path is one key: it is never split at its dots.
  std::optional<plist::Value> valueForKey(const std::string& key) { return objectForKey(key); }
  std::optional<plist::Value> valueForKeyPath(const std::string& keyPath) { return objectForKey(keyPath); }

  // Writes. A value that cannot be stored (a text that is not UTF-8, a date
  // outside the years 1 to 9999, nesting deeper than the property-list limit)
  // throws std::invalid_argument "Attempt to set a non-property-list object
  // ... for key <key>" and changes nothing. No value removes the key.
  void setObject(const std::optional<plist::Value>& value, const std::string& key);
  void removeObjectForKey(const std::string& key) { setObject(std::nullopt, key); }
  void setInteger(std::int64_t value, const std::string& key) { setObject(plist::Value(value), key); }
  void setFloat(float value, const std::string& key) { setObject(plist::Value(value), key); }
  void setDouble(double value, const std::string& key) { setObject(plist::Value(value), key); }
  void setBool(bool value, const std::string& key) { setObject(plist::Value(value), key); }
  void setURL(const std::optional<URL>& url, const std::string& key);
  void setValue(const std::optional<plist::Value>& value, const std::string& key) { setObject(value, key); }
  void setValueForKeyPath(const std::optional<plist::Value>& value, const std::string& keyPath) {
    setObject(value, keyPath);
  }
  // Merges into the registered defaults: never written, no change messages.
  // URL values are given as `registerURLDefaults`.
  void registerDefaults(const plist::Dictionary& defaults);
  void registerURLDefaults(const std::vector<std::pair<std::string, URL>>& defaults);

  // Key-value observation: will-change and did-change of `key`, for changes
  // made here and for reloads after another process's change. Callbacks run
  // with the store's lock held, on the thread that made the change (reloads:
  // the store's watcher thread); they may call back into the store.
  combine::AnyCancellable addObserver(std::string key, KeyObserver observer);
  // "ZVSecureStoreDidChangeNotification": after each change made through this
  // store (not after reloads).
  combine::AnyCancellable addDidChangeObserver(StoreObserver observer);

  // Reads the file again now (what the watcher does after a change on disk).
  void reload();
  // Whether the file is being watched for other processes' changes.
  bool isWatching() const;

  // The stored form of a location: a file path with the home folder as "~",
  // or the data of an archive of any other URL. No value when it cannot be
  // archived.
  static std::optional<plist::Value> storedForm(const URL& url);
  static std::optional<URL> urlFromStoredForm(const plist::Value& value);

 private:
  struct Private {};
  class Watcher;

 public:
  ZVSecureStore(Private, std::string domain, Scope scope, std::filesystem::path url);

 private:
  void startWatching();
  void ensureLoaded();
  plist::Dictionary load();
  std::optional<plist::Dictionary> persist(const std::string& key, const std::optional<plist::Value>& value,
                                           bool* wrote);
  // Sends change messages for every key whose effective value differs between
  // the current disk cache and `fresh` (plus `alsoKey`), replacing the cache.
  void replaceDiskCache(plist::Dictionary fresh, const std::string* alsoKey);
  plist::Dictionary effective(const plist::Dictionary& disk) const;
  void notifyKeys(ChangePhase phase, const std::vector<std::string>& keys);
  std::shared_ptr<xpc::Connection> helperConnection();

  const std::string domain_;
  const Scope scope_;
  const std::filesystem::path url_;

  std::recursive_mutex cacheLock_;
  std::optional<plist::Dictionary> diskCache_;
  plist::Dictionary registered_;
  // The file's text that diskCache_ was read from or written as (local
  // scopes), so that an unchanged file is not parsed again.
  std::string diskText_;
  bool diskTextKnown_ = false;

  struct Observers;
  std::shared_ptr<Observers> observers_;

  std::mutex helperMutex_;
  std::shared_ptr<xpc::Connection> helper_;

  std::unique_ptr<Watcher> watcher_;
};

}  // namespace zavo
