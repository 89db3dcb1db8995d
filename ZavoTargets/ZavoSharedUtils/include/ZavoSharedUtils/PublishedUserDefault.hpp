#pragma once
// The typed settings accessor behind every settings key, and its variant whose
// changes are announced to the other processes of the product.
//
// PublishedUserDefault<Value>: reads the store on every read (absent or
// mistyped values read as the default; an absent optional reads as no value),
// writes skip a value that is already stored, and a publisher hands out the
// current value and every later one, fed by the accessor's own writes and by
// observation of the store.
//
// IPCPublishedUserDefault<Value>: a write that changes the value is flushed
// and announced by the notification "com.ipc.zavonetworks.userdefaults.<key>";
// every process holding the same key's accessor re-reads the store on it and
// publishes the new value to its subscribers.
#include <ZavoSharedUtils/UserDefaultsKeys.hpp>
#include <ZavoSharedUtils/UserDefaultsValue.hpp>
#include <zavo/combine/combine.hpp>
#include <zavo/defaults/defaults.hpp>
#include <zavo/notify/notify.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zavo {

namespace userdefaults {

// The shared suite of the app-group container, opened once per process; none
// when the container does not exist (settings then live in the standard store).
std::shared_ptr<defaults::Suite> sharedSuite();
// The process's standard store (its own copy of per-process settings).
std::shared_ptr<defaults::Suite> standardStore();
// The shared suite, or the standard store when there is none.
std::shared_ptr<defaults::Suite> defaultContainer();
// Marks the catalogue's root-written keys on `suite` (done for the two stores
// above; code that opens its own handle of the shared suite calls it too, so
// that it reads and writes those keys in the root part like everyone else).
void markRootWrittenKeys(defaults::Suite& suite);
// The process's notification center for announced settings.
std::shared_ptr<notify::Center> notificationCenter();
// Where reloads after another process's announcement run: a concurrent
// background queue.
void runInBackground(std::function<void()> work);
// Prefix of the notification that announces a change of a key.
inline constexpr std::string_view kNotificationPrefix = "com.ipc.zavonetworks.userdefaults.";

// Forgets the process's suites, center and catalogue instances, so that the
// next use opens them again under the current installation root. For tests:
// the catalogue's accessors obtained before are destroyed; accessors the test
// made itself keep the stores they were made with.
void resetForTesting();
// Called by resetForTesting(); lets the catalogue drop its instances.
void setResetHook(std::function<void()> hook);

void logObservationFailure(const std::string& key, const std::exception& e);
void logAnnouncementFailure(const std::string& name, const std::exception& e);

}  // namespace userdefaults

template <class Value>
class PublishedUserDefault {
 public:
  // With no container the shared suite is used, or the process's standard
  // store when the shared suite cannot be opened.
  PublishedUserDefault(UserDefaultsKeys key, Value defaultValue, std::shared_ptr<defaults::Suite> container = nullptr)
      : key_(std::move(key)),
        defaultValue_(std::move(defaultValue)),
        container_(container ? std::move(container) : userdefaults::defaultContainer()),
        publisher_(readValue()),
        lastPublished_(publisher_.value()) {
    try {
      observation_ = container_->observe(
          key_.rawValue, [this](const defaults::Change& change) { handleChange(change); });
    } catch (const std::exception& e) {
      // Without observation the accessor still reads and writes; it only
      // misses changes that it does not make itself.
      userdefaults::logObservationFailure(key_.rawValue, e);
    }
  }

  virtual ~PublishedUserDefault() { observation_.cancel(); }

  PublishedUserDefault(const PublishedUserDefault&) = delete;
  PublishedUserDefault& operator=(const PublishedUserDefault&) = delete;

  const UserDefaultsKeys& key() const { return key_; }
  const Value& defaultValue() const { return defaultValue_; }
  const std::shared_ptr<defaults::Suite>& container() const { return container_; }

  // The stored value, or the default when it is absent or of another type (an
  // absent optional reads as no value). Not cached: every read asks the store.
  Value wrappedValue() const { return readValue(); }

  // Stores `newValue` (no value removes the key) and publishes it, unless the
  // store already holds it. Throws defaults::DefaultsError when the store
  // refuses (a root-written key written by another user, a managed key, an
  // I/O failure); nothing is then stored or published.
  virtual void setWrappedValue(const Value& newValue) {
    {
      std::lock_guard lock(mutex_);
      const std::optional<plist::Value> stored = container_->object(key_.rawValue);
      if (!stored && isNil(newValue)) return;
      if (auto current = convertUserDefaultsObject<Value>(stored); current && *current == newValue) return;
      if (isNil(newValue))
        container_->remove(key_.rawValue);
      else
        container_->set(key_.rawValue, encodeUserDefaultsValue(newValue));
      lastPublished_ = newValue;
    }
    publisher_.send(newValue);
  }

  // Reads the value, lets `change` edit it, writes it back.
  template <class F>
  void modifyWrappedValue(F&& change) {
    Value value = wrappedValue();
    std::forward<F>(change)(value);
    setWrappedValue(value);
  }

  // The values of this setting: the current one at once, then each change.
  combine::Publisher<Value> projectedValue() const {
    std::call_once(cachedOnce_, [this] { cachedPublisher_.emplace(publisher_.eraseToAnyPublisher()); });
    return *cachedPublisher_;
  }

  // Re-reads the store and publishes the value if it differs from the one
  // last published.
  void reload() {
    std::optional<Value> value;
    {
      std::lock_guard lock(mutex_);
      value = readValue();
      if (*value == lastPublished_) return;
      lastPublished_ = *value;
    }
    publisher_.send(*value);
  }

 private:
  Value readValue() const {
    auto v = convertUserDefaultsObject<Value>(container_->object(key_.rawValue));
    return v ? std::move(*v) : defaultValue_;
  }

  // The store announces changes made by any process, this one included, and
  // may announce a change after a later write already replaced it. A change
  // is published when its new value converts, differs from the old one, is
  // still what the store holds, and was not published already (by the write
  // that made it, or by a reload after another process's announcement).
  void handleChange(const defaults::Change& change) {
    if (change.key != key_.rawValue) return;
    auto newValue = convertUserDefaultsObject<Value>(change.newValue);
    if (!newValue) return;
    auto oldValue = convertUserDefaultsObject<Value>(change.oldValue);
    if (oldValue && *oldValue == *newValue) return;
    {
      std::lock_guard lock(mutex_);
      auto current = convertUserDefaultsObject<Value>(container_->object(key_.rawValue));
      if (!current || !(*current == *newValue)) return;
      if (lastPublished_ == *newValue) return;
      lastPublished_ = *newValue;
    }
    publisher_.send(*newValue);
  }

  const UserDefaultsKeys key_;
  const Value defaultValue_;
  const std::shared_ptr<defaults::Suite> container_;
  combine::CurrentValueSubject<Value> publisher_;
  mutable std::once_flag cachedOnce_;
  mutable std::optional<combine::Publisher<Value>> cachedPublisher_;
  // Orders writes, reloads and observed changes of this accessor, so that
  // each value reaches the subject once and a late announcement of an older
  // value is not published after a newer one.
  std::mutex mutex_;
  Value lastPublished_;
  defaults::Observation observation_;
};

template <class Value>
class IPCPublishedUserDefault {
 public:
  IPCPublishedUserDefault(UserDefaultsKeys key, Value defaultValue,
                          std::shared_ptr<defaults::Suite> container = nullptr)
      : core_(std::make_shared<Core>(std::move(key), std::move(defaultValue), std::move(container))),
        notificationName_(std::string(userdefaults::kNotificationPrefix) + core_->inner.key().rawValue),
        center_(userdefaults::notificationCenter()) {
    try {
      notificationObserver_ = center_->observe(
          notificationName_, [weak = std::weak_ptr<Core>(core_)](const std::string&) { scheduleReload(weak); });
    } catch (const std::exception& e) {
      userdefaults::logObservationFailure(notificationName_, e);
    }
  }

  ~IPCPublishedUserDefault() { notificationObserver_.cancel(); }

  IPCPublishedUserDefault(const IPCPublishedUserDefault&) = delete;
  IPCPublishedUserDefault& operator=(const IPCPublishedUserDefault&) = delete;

  const UserDefaultsKeys& key() const { return core_->inner.key(); }
  const std::string& notificationName() const { return notificationName_; }
  PublishedUserDefault<Value>& inner() { return core_->inner; }

  Value wrappedValue() const { return core_->inner.wrappedValue(); }

  // A value other than the one read now is written through the inner
  // accessor, flushed and announced; the value already read is not.
  // Throws as PublishedUserDefault::setWrappedValue.
  void setWrappedValue(const Value& newValue) {
    if (core_->inner.wrappedValue() == newValue) return;
    core_->inner.setWrappedValue(newValue);
    core_->inner.container()->synchronize();
    try {
      center_->post(notificationName_);
    } catch (const std::exception& e) {
      // The value is stored; the others see it on their next read.
      userdefaults::logAnnouncementFailure(notificationName_, e);
    }
  }

  template <class F>
  void modifyWrappedValue(F&& change) {
    Value value = wrappedValue();
    std::forward<F>(change)(value);
    setWrappedValue(value);
  }

  combine::Publisher<Value> projectedValue() const { return core_->inner.projectedValue(); }

  // Reaction to the key's notification: re-read on a background queue.
  void handleRemoteChange() { scheduleReload(core_); }

 private:
  struct Core {
    Core(UserDefaultsKeys key, Value defaultValue, std::shared_ptr<defaults::Suite> container)
        : inner(std::move(key), std::move(defaultValue), std::move(container)) {}
    PublishedUserDefault<Value> inner;
  };

  // The queued work holds the accessor weakly: once it is gone, it does nothing.
  static void scheduleReload(std::weak_ptr<Core> weak) {
    userdefaults::runInBackground([weak = std::move(weak)] {
      auto core = weak.lock();
      if (!core) return;
      core->inner.container()->synchronize();
      core->inner.reload();
    });
  }

  std::shared_ptr<Core> core_;
  std::string notificationName_;
  std::shared_ptr<notify::Center> center_;
  notify::Observation notificationObserver_;
};

}  // namespace zavo
