#pragma once
// What the tunnel extension adds to the shared model types: the office-mode
// setting as the provider reads it and its activation rule, one step of
// access-level tightening, the library's session-info record as the shared
// record, and the re-authentication test.
#include <SharedFiles/OfficeModeSettings.hpp>
#include <SharedFiles/RegisterResponse.hpp>
#include <zavolib/zavo_auth.h>

namespace zavo::extension {

// "officeModeUserConfigurable" and "officeModeEnabledByUser" through the
// running provider's settings read (a value counts only when it is a
// number); no provider: not user-configurable.
OfficeModeSettings currentOfficeModeSettings();

// False only when the user may switch detection and switched it off.
inline bool detectionIsEnabled(const OfficeModeSettings& settings) { return settings.isEnabled(); }

// Detection on, office environment detected, not a per-app tunnel. Logs its
// inputs at debug level.
bool shouldActivate(const OfficeModeSettings& settings, bool officeEnvironmentDetected, bool isPerAppVPN);

// The next more restrictive level; blocked stays blocked.
SecuredAccessLevel moreRestrictive(SecuredAccessLevel level);

// Levels of 4 and above (read unsigned) give none; confidence 1 is low and
// anything else high; a null message gives none.
SessionInfoDTO sessionInfo(const zavo_session_info& record);

// AUTHENTICATED_ON_APP_REAUTH and AUTHENTICATED_ON_EXT_REAUTH.
bool isReauthenticated(TunnelAuthStates state);

}  // namespace zavo::extension
