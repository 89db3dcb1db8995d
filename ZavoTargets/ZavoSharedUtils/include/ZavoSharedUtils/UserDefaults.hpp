#pragma once
// The settings namespace: one typed member per key of the catalogue
// (UserDefaultsCatalogue.def), each returning the process's one accessor of
// that key, made on first use and kept for the life of the process.
//
//   bool on = UserDefaults::alwaysOnEnabled().wrappedValue();
//   UserDefaults::officeModeWsDoorbell().setWrappedValue(n + 1);   // announced
//   auto sub = UserDefaults::alwaysOnEnabled().projectedValue().sink(...);
#include <ZavoSharedUtils/PoorWiFiWarningConfiguration.hpp>
#include <ZavoSharedUtils/PublishedUserDefault.hpp>
#include <ZavoSharedUtils/UserDefaultsKeys.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zavo {

enum class UserDefaultsStore {
  Suite,             // the shared suite (or the standard store when it cannot be opened)
  Standard,          // the process's own standard store
  Announced,         // the shared suite, changes announced to the other processes
  SuiteLoggedWrite,  // the shared suite, a debug line after every write
};

template <class T, UserDefaultsStore S>
using UserDefaultsAccessor =
    std::conditional_t<S == UserDefaultsStore::Announced, IPCPublishedUserDefault<T>, PublishedUserDefault<T>>;

namespace userdefaults {
void logOverride(const char* function, const std::string& message);
}

// A setting read through an override in the process's standard store: an
// override that converts to the type wins (and is logged at info level on
// every read); otherwise the suite value. Writes and the publisher are the
// suite setting's; the override is never written.
template <class T>
class OverriddenUserDefault {
 public:
  OverriddenUserDefault(PublishedUserDefault<T>& suiteSetting, std::shared_ptr<defaults::Suite> standard,
                        std::string overrideKey, std::string message, std::string function)
      : suite_(suiteSetting),
        standard_(std::move(standard)),
        overrideKey_(std::move(overrideKey)),
        message_(std::move(message)),
        function_(std::move(function)) {}

  T wrappedValue() const {
    if (auto v = convertUserDefaultsObject<T>(standard_->object(overrideKey_))) {
      if constexpr (std::is_same_v<T, bool>)
        userdefaults::logOverride(function_.c_str(), message_ + (*v ? "1" : "0"));
      else
        userdefaults::logOverride(function_.c_str(), message_ + std::to_string(*v));
      return *v;
    }
    return suite_.wrappedValue();
  }
  void setWrappedValue(const T& value) { suite_.setWrappedValue(value); }
  template <class F>
  void modifyWrappedValue(F&& change) {
    T value = wrappedValue();
    std::forward<F>(change)(value);
    setWrappedValue(value);
  }
  combine::Publisher<T> projectedValue() const { return suite_.projectedValue(); }

 private:
  PublishedUserDefault<T>& suite_;
  std::shared_ptr<defaults::Suite> standard_;
  std::string overrideKey_, message_, function_;
};

// The poor Wi-Fi warning record over its data setting: reads decode the
// stored data (undecodable data reads as the default record, silently);
// writes encode the record and store it unless unchanged.
class PoorWiFiWarningConfigurationSetting {
 public:
  explicit PoorWiFiWarningConfigurationSetting(PublishedUserDefault<plist::Data>& data);
  PoorWiFiWarningConfiguration wrappedValue() const;
  // Throws as PublishedUserDefault::setWrappedValue; an encoding failure is
  // logged and stores nothing.
  void setWrappedValue(const PoorWiFiWarningConfiguration& value);
  template <class F>
  void modifyWrappedValue(F&& change) {
    PoorWiFiWarningConfiguration value = wrappedValue();
    std::forward<F>(change)(value);
    setWrappedValue(value);
  }
  // The current record at once, then each different one.
  combine::Publisher<PoorWiFiWarningConfiguration> projectedValue() const;
  PublishedUserDefault<plist::Data>& data() const { return data_; }

  static PoorWiFiWarningConfiguration decode(const plist::Data& data);
  // The encoded default record, made once per process (empty if encoding failed).
  static const plist::Data& encodedDefault();

 private:
  PublishedUserDefault<plist::Data>& data_;
  combine::Publisher<PoorWiFiWarningConfiguration> publisher_;
};

// One row of the catalogue as this build has it.
struct UserDefaultsCatalogueEntry {
  std::string constant;  // name of the key constant
  std::string member;    // typed member (empty when there is none)
  std::string key;       // the stored key text
  std::string type;      // "bool", "int32", "date?", ... ("-" when untyped)
  std::string store;     // "suite", "standard", "suite, announced", ...
  bool rootWritten = false;
  // Typed members: reads the member and describes the value as the
  // catalogue writes defaults ("none", "true", "900.0", "empty map").
  std::function<std::string()> describeCurrentValue;
};

class UserDefaults {
 public:
  using Keys = UserDefaultsKeys;

  enum class SupportType : std::int64_t { disabled = 0, zavoSupportForm = 1, customMessage = 2 };
  // None outside 0 to 2.
  static std::optional<SupportType> supportType(std::int64_t rawValue);
  static std::int64_t rawValue(SupportType type) { return static_cast<std::int64_t>(type); }

  // The shared suite of the app-group container, or none when it cannot be
  // opened; and the process's standard store.
  static std::shared_ptr<defaults::Suite> shared() { return userdefaults::sharedSuite(); }
  static std::shared_ptr<defaults::Suite> standard() { return userdefaults::standardStore(); }

  static bool isInitialAlwaysOnActive(bool initialAlwaysOn, bool activeUserAuthenticated) {
    return initialAlwaysOn && !activeUserAuthenticated;
  }

#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten) \
  static UserDefaultsAccessor<Type, UserDefaultsStore::store>& member();
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten) \
  static PublishedUserDefault<Type>& _##member();                                                \
  static OverriddenUserDefault<Type>& member();
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>

  // "initialAlwaysOn" (standard store) and not "activeUserAuthenticated".
  static bool initialAlwaysOnActive();
  // "isAlwaysOnEnabled", or else initialAlwaysOnActive().
  static bool effectiveAlwaysOnEnabled();
  // effectiveAlwaysOnEnabled recomputed whenever one of its three keys
  // publishes; equal consecutive values are not suppressed.
  static combine::Publisher<bool> effectiveAlwaysOnEnabledPublisher();

  static PoorWiFiWarningConfigurationSetting& poorWiFiWarningConfiguration();
  static combine::Publisher<PoorWiFiWarningConfiguration> poorWiFiWarningConfigurationPublisher();

  // Every key of the catalogue, in table order.
  static std::vector<UserDefaultsCatalogueEntry> catalogue();

  // See userdefaults::resetForTesting().
  static void resetForTesting() { userdefaults::resetForTesting(); }
};

}  // namespace zavo
