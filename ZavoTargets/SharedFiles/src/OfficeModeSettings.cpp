#include "SharedFiles/OfficeModeSettings.hpp"

#include <ZavoSharedUtils/UserDefaults.hpp>

namespace zavo {

OfficeModeSettings OfficeModeSettings::current() {
  if (UserDefaults::officeModeUserConfigurable().wrappedValue())
    return userConfigurable(UserDefaults::officeModeEnabledByUser().wrappedValue());
  return notUserConfigurable();
}

}  // namespace zavo
