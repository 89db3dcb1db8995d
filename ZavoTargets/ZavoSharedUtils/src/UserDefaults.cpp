// The catalogue's accessor instances, one per key and process, made on first
// use under a once-guard.
#include <ZavoSharedUtils/UserDefaults.hpp>

#include <climits>
#include <cstdint>
#include <mutex>

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace {

constexpr const char* kLogFile = "ZavoSharedUtils/UserDefaults+Extension";

// Accessors whose every write is followed by a debug line with the stored value.
class ServerAddressSetting final : public PublishedUserDefault<std::optional<std::string>> {
 public:
  using PublishedUserDefault::PublishedUserDefault;
  void setWrappedValue(const std::optional<std::string>& value) override {
    PublishedUserDefault::setWrappedValue(value);
    const auto stored = wrappedValue();
    detail::logTagged(spdlog::level::debug, kLogFile, "serverAddress",
                      "didSet serverAddress (static ip):" + stored.value_or("default"));
  }
};

class SssReferenceIdSetting final : public PublishedUserDefault<std::uint32_t> {
 public:
  using PublishedUserDefault::PublishedUserDefault;
  void setWrappedValue(const std::uint32_t& value) override {
    PublishedUserDefault::setWrappedValue(value);
    detail::logTagged(spdlog::level::debug, kLogFile, "sssReferenceId",
                      "didSet sssReferenceId:" + std::to_string(wrappedValue()));
  }
};

template <class T, UserDefaultsStore S>
std::unique_ptr<UserDefaultsAccessor<T, S>> makeAccessor(const char* key, T defaultValue) {
  if constexpr (S == UserDefaultsStore::Standard) {
    return std::make_unique<PublishedUserDefault<T>>(key, std::move(defaultValue), userdefaults::standardStore());
  } else if constexpr (S == UserDefaultsStore::SuiteLoggedWrite) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
      return std::make_unique<ServerAddressSetting>(key, std::move(defaultValue));
    else
      return std::make_unique<SssReferenceIdSetting>(key, std::move(defaultValue));
  } else {
    return std::make_unique<UserDefaultsAccessor<T, S>>(key, std::move(defaultValue));
  }
}

struct Catalogue {
#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten) \
  std::once_flag member##Once;                                           \
  std::unique_ptr<UserDefaultsAccessor<Type, UserDefaultsStore::store>> member##Instance;
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten) \
  std::once_flag member##Once;                                                                  \
  std::unique_ptr<PublishedUserDefault<Type>> member##Instance;                                 \
  std::once_flag member##OverrideOnce;                                                          \
  std::unique_ptr<OverriddenUserDefault<Type>> member##Override;
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>

  std::once_flag poorWiFiOnce;
  std::unique_ptr<PublishedUserDefault<plist::Data>> poorWiFiData;
  std::unique_ptr<PoorWiFiWarningConfigurationSetting> poorWiFi;
};

std::mutex gCatalogueMutex;
std::unique_ptr<Catalogue> gCatalogue;

// Instances live for the process. A reset for tests destroys them (their
// observations end), so references obtained before a reset must not be used
// after it.
Catalogue& instances() {
  std::lock_guard lock(gCatalogueMutex);
  if (!gCatalogue) {
    static std::once_flag hookOnce;
    std::call_once(hookOnce, [] {
      userdefaults::setResetHook([] {
        std::unique_ptr<Catalogue> old;
        {
          std::lock_guard l(gCatalogueMutex);
          old = std::move(gCatalogue);
        }
        // Destroyed outside the lock: an observer callback still running may
        // use the catalogue, and destruction waits for it.
      });
    });
    gCatalogue = std::make_unique<Catalogue>();
  }
  return *gCatalogue;
}

}  // namespace

namespace userdefaults {
void logOverride(const char* function, const std::string& message) {
  detail::logTagged(spdlog::level::info, kLogFile, function, message);
}
}  // namespace userdefaults

std::optional<UserDefaults::SupportType> UserDefaults::supportType(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 2) return std::nullopt;
  return static_cast<SupportType>(rawValue);
}

#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten)                              \
  UserDefaultsAccessor<Type, UserDefaultsStore::store>& UserDefaults::member() {                     \
    Catalogue& c = instances();                                                                       \
    std::call_once(c.member##Once, [&] { c.member##Instance = makeAccessor<Type, UserDefaultsStore::store>(key, def); }); \
    return *c.member##Instance;                                                                       \
  }
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten)        \
  PublishedUserDefault<Type>& UserDefaults::_##member() {                                              \
    Catalogue& c = instances();                                                                         \
    std::call_once(c.member##Once,                                                                      \
                   [&] { c.member##Instance = std::make_unique<PublishedUserDefault<Type>>(key, def); }); \
    return *c.member##Instance;                                                                         \
  }                                                                                                     \
  OverriddenUserDefault<Type>& UserDefaults::member() {                                                 \
    auto& suiteSetting = _##member();                                                                   \
    Catalogue& c = instances();                                                                         \
    std::call_once(c.member##OverrideOnce, [&] {                                                        \
      c.member##Override = std::make_unique<OverriddenUserDefault<Type>>(                               \
          suiteSetting, userdefaults::standardStore(), overrideKey, message, #member);                  \
    });                                                                                                 \
    return *c.member##Override;                                                                         \
  }
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>

bool UserDefaults::initialAlwaysOnActive() {
  const bool initial = initialAlwaysOn().wrappedValue();
  const bool authenticated = activeUserAuthenticated().wrappedValue();
  return isInitialAlwaysOnActive(initial, authenticated);
}

bool UserDefaults::effectiveAlwaysOnEnabled() {
  if (alwaysOnEnabled().wrappedValue()) return true;
  return initialAlwaysOnActive();
}

combine::Publisher<bool> UserDefaults::effectiveAlwaysOnEnabledPublisher() {
  return combine::combineLatest(alwaysOnEnabled().projectedValue(), initialAlwaysOn().projectedValue(),
                                activeUserAuthenticated().projectedValue())
      .map([](const std::tuple<bool, bool, bool>& v) {
        return std::get<0>(v) || isInitialAlwaysOnActive(std::get<1>(v), std::get<2>(v));
      })
      .eraseToAnyPublisher();
}

// ---- poor Wi-Fi warning configuration ----

const plist::Data& PoorWiFiWarningConfigurationSetting::encodedDefault() {
  static const plist::Data encoded = [] {
    try {
      return PoorWiFiWarningConfiguration::defaults.propertyListData();
    } catch (const std::exception&) {
      return plist::Data{};
    }
  }();
  return encoded;
}

PoorWiFiWarningConfiguration PoorWiFiWarningConfigurationSetting::decode(const plist::Data& data) {
  try {
    return PoorWiFiWarningConfiguration::fromPropertyListData(data);
  } catch (const PoorWiFiWarningConfiguration::CodingError&) {
    return PoorWiFiWarningConfiguration::defaults;
  }
}

PoorWiFiWarningConfigurationSetting::PoorWiFiWarningConfigurationSetting(PublishedUserDefault<plist::Data>& data)
    : data_(data),
      publisher_(data.projectedValue()
                     .map([](const plist::Data& d) { return decode(d); })
                     .removeDuplicates()
                     .eraseToAnyPublisher()) {}

PoorWiFiWarningConfiguration PoorWiFiWarningConfigurationSetting::wrappedValue() const {
  return decode(data_.wrappedValue());
}

void PoorWiFiWarningConfigurationSetting::setWrappedValue(const PoorWiFiWarningConfiguration& value) {
  plist::Data encoded;
  try {
    encoded = value.propertyListData();
  } catch (const std::exception&) {
    detail::logTagged(spdlog::level::err, kLogFile, "poorWiFiWarningConfiguration",
                      "PoorWifi: failed to encode configuration");
    return;
  }
  data_.setWrappedValue(encoded);
}

combine::Publisher<PoorWiFiWarningConfiguration> PoorWiFiWarningConfigurationSetting::projectedValue() const {
  return publisher_;
}

PoorWiFiWarningConfigurationSetting& UserDefaults::poorWiFiWarningConfiguration() {
  Catalogue& c = instances();
  std::call_once(c.poorWiFiOnce, [&] {
    c.poorWiFiData = std::make_unique<PublishedUserDefault<plist::Data>>(
        UserDefaultsKeys::poorWiFiWarningConfiguration, PoorWiFiWarningConfigurationSetting::encodedDefault());
    c.poorWiFi = std::make_unique<PoorWiFiWarningConfigurationSetting>(*c.poorWiFiData);
  });
  return *c.poorWiFi;
}

combine::Publisher<PoorWiFiWarningConfiguration> UserDefaults::poorWiFiWarningConfigurationPublisher() {
  return poorWiFiWarningConfiguration().projectedValue();
}

// ---- the catalogue's description ----

namespace {
std::string storeText(UserDefaultsStore store) {
  switch (store) {
    case UserDefaultsStore::Standard: return "standard";
    case UserDefaultsStore::Announced: return "suite, announced";
    case UserDefaultsStore::Suite:
    case UserDefaultsStore::SuiteLoggedWrite: break;
  }
  return "suite";
}
}  // namespace

std::vector<UserDefaultsCatalogueEntry> UserDefaults::catalogue() {
  std::vector<UserDefaultsCatalogueEntry> out;
#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten)                                         \
  out.push_back({#constant, #member, key, userDefaultsTypeName<Type>(), storeText(UserDefaultsStore::store),      \
                 rootWritten, [] { return describeUserDefaultsValue<Type>(UserDefaults::member().wrappedValue()); }});
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten)                   \
  out.push_back({#constant, #member, key, userDefaultsTypeName<Type>(), "suite", rootWritten,                    \
                 [] { return describeUserDefaultsValue<Type>(UserDefaults::member().wrappedValue()); }});
#define ZV_KEY(constant, key, type, def, store, rootWritten) \
  out.push_back({#constant, "", key, type, store, rootWritten, {}});
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>
  return out;
}

}  // namespace zavo
