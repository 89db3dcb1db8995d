#pragma once
// Settings keys: the name under which a value is stored in the settings
// suite, with one constant per key of the catalogue.
#include <string>
#include <string_view>

namespace zavo {

// The app-group identifier: the name of the shared settings suite and of the
// app-group container.
inline constexpr std::string_view appGroupIdentifier = "QX7WD2RM5T.group";

struct UserDefaultsKeys {
  std::string rawValue;

  UserDefaultsKeys(std::string raw) : rawValue(std::move(raw)) {}
  UserDefaultsKeys(std::string_view raw) : rawValue(raw) {}
  UserDefaultsKeys(const char* raw) : rawValue(raw) {}

  friend bool operator==(const UserDefaultsKeys&, const UserDefaultsKeys&) = default;

#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten) static const UserDefaultsKeys constant;
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten) \
  static const UserDefaultsKeys constant;
#define ZV_KEY(constant, key, type, def, store, rootWritten) static const UserDefaultsKeys constant;
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>
};

#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten) \
  inline const UserDefaultsKeys UserDefaultsKeys::constant{key};
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten) \
  inline const UserDefaultsKeys UserDefaultsKeys::constant{key};
#define ZV_KEY(constant, key, type, def, store, rootWritten) inline const UserDefaultsKeys UserDefaultsKeys::constant{key};
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>

}  // namespace zavo
