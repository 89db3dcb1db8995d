#include "zavo/keychain/keychain.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "file_keychain.hpp"
#include <zavo/paths/paths.hpp>

namespace zavo::keychain {

namespace {

constexpr std::uint8_t kRefMagic[4] = {'z', 'v', 'k', 'r'};
constexpr std::size_t kRefRandomBytes = 16;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <class T>
bool fieldMatches(const std::optional<T>& wanted, const std::optional<T>& have) {
  return !wanted || (have && *have == *wanted);
}

bool isDuplicate(const Item& a, const Item& b) {
  return a.itemClass == ItemClass::genericPassword && b.itemClass == ItemClass::genericPassword &&
         a.attributes.service == b.attributes.service && a.attributes.account == b.attributes.account &&
         a.attributes.accessGroup == b.attributes.accessGroup &&
         a.attributes.synchronizable == b.attributes.synchronizable;
}

class MemoryKeychain final : public Keychain {
 public:
  std::string location() const override { return "memory"; }

 protected:
  Status transact(bool write, const std::function<Status(std::vector<Item>&)>& body) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (!write) {
      auto copy = items_;
      return body(copy);
    }
    auto working = items_;
    Status s = body(working);
    if (s == Status::success) items_ = std::move(working);
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<Item> items_;
};

}  // namespace

std::optional<std::string> errorMessage(std::int32_t status) {
  switch (static_cast<Status>(status)) {
    case Status::success: return "No error.";
    case Status::io: return "The keychain file could not be read or written.";
    case Status::param: return "One or more parameters passed to the keychain were not valid.";
    case Status::notAvailable: return "No keychain is available to this process.";
    case Status::authFailed: return "This keychain belongs to another user.";
    case Status::invalidKeychain: return "The keychain or its key file is not private to its owner.";
    case Status::duplicateItem: return "The specified item already exists in the keychain.";
    case Status::itemNotFound: return "The specified item could not be found in the keychain.";
    case Status::decode: return "The keychain file could not be decrypted or decoded.";
  }
  return std::nullopt;
}

bool Query::matches(const Item& item) const {
  if (itemClass && item.itemClass != *itemClass) return false;
  if (persistentRef && item.persistentRef != *persistentRef) return false;
  const auto& a = item.attributes;
  if (!fieldMatches(service, a.service) || !fieldMatches(account, a.account) || !fieldMatches(label, a.label) ||
      !fieldMatches(accessGroup, a.accessGroup) || !fieldMatches(applicationTag, a.applicationTag))
    return false;
  switch (synchronizable) {
    case SynchronizableMatch::no: return !a.synchronizable;
    case SynchronizableMatch::yes: return a.synchronizable;
    case SynchronizableMatch::any: return true;
  }
  return false;
}

Bytes newPersistentReference() {
  Bytes ref(std::begin(kRefMagic), std::end(kRefMagic));
  ref.resize(sizeof(kRefMagic) + kRefRandomBytes);
  if (RAND_bytes(ref.data() + sizeof(kRefMagic), static_cast<int>(kRefRandomBytes)) != 1)
    throw std::runtime_error("keychain: no random bytes for a persistent reference");
  return ref;
}

Status Keychain::add(const Item& item, Bytes* persistentRef) {
  Item stored = item;
  stored.creationDate = stored.modificationDate = nowSeconds();
  Status s = transact(true, [&](std::vector<Item>& items) {
    if (std::any_of(items.begin(), items.end(), [&](const Item& i) { return isDuplicate(i, stored); }))
      return Status::duplicateItem;
    // References are random; a clash would merge two items, so draw again.
    do {
      stored.persistentRef = newPersistentReference();
    } while (std::any_of(items.begin(), items.end(),
                         [&](const Item& i) { return i.persistentRef == stored.persistentRef; }));
    items.push_back(stored);
    return Status::success;
  });
  if (s == Status::success && persistentRef) *persistentRef = stored.persistentRef;
  return s;
}

Status Keychain::copyMatching(const Query& query, Item* first) {
  return transact(false, [&](std::vector<Item>& items) {
    for (auto& i : items) {
      if (!query.matches(i)) continue;
      if (first) *first = std::move(i);
      return Status::success;
    }
    return Status::itemNotFound;
  });
}

Status Keychain::copyAll(const Query& query, std::vector<Item>* out) {
  return transact(false, [&](std::vector<Item>& items) {
    std::vector<Item> found;
    for (auto& i : items)
      if (query.matches(i)) found.push_back(std::move(i));
    if (found.empty()) return Status::itemNotFound;
    if (out) *out = std::move(found);
    return Status::success;
  });
}

Status Keychain::update(const Query& query, const Changes& changes) {
  const auto now = nowSeconds();
  return transact(true, [&](std::vector<Item>& items) {
    bool any = false;
    for (auto& i : items) {
      if (!query.matches(i)) continue;
      any = true;
      if (changes.attributes) i.attributes = *changes.attributes;
      if (changes.data) i.data = *changes.data;
      i.modificationDate = now;
    }
    if (!any) return Status::itemNotFound;
    // An attribute change must not make two generic passwords one.
    for (std::size_t a = 0; a < items.size(); ++a)
      for (std::size_t b = a + 1; b < items.size(); ++b)
        if (isDuplicate(items[a], items[b])) return Status::duplicateItem;
    return Status::success;
  });
}

Status Keychain::remove(const Query& query) {
  return transact(true, [&](std::vector<Item>& items) {
    auto before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& i) { return query.matches(i); }),
                items.end());
    return items.size() == before ? Status::itemNotFound : Status::success;
  });
}

std::shared_ptr<Keychain> Keychain::inMemory() { return std::make_shared<MemoryKeychain>(); }

std::shared_ptr<Keychain> Keychain::open(Scope scope) {
  if (scope == Scope::system) return std::make_shared<FileKeychain>(paths::stateDir() / "keychain", "system", true);
  return std::make_shared<FileKeychain>(paths::userDataDir() / "keychain", "login", false);
}

std::shared_ptr<Keychain> Keychain::openDefault() { return open(geteuid() == 0 ? Scope::system : Scope::user); }

std::shared_ptr<Keychain> Keychain::openAt(std::filesystem::path directory, std::string name) {
  return std::make_shared<FileKeychain>(std::move(directory), std::move(name), false);
}

}  // namespace zavo::keychain
