#pragma once
// The text a login result page shows for the registration result of the
// service's answer ("vpn_reg_result").
#include <SharedFiles/RegisterResponse.hpp>

#include <optional>
#include <string>

namespace zavo {

// Nothing for an absent or empty result and for 0; a single space for the
// results that ask for a device certificate, challenge or posture report
// (8, 9, 11); the login error text of codes 1 to 17; nothing otherwise.
std::optional<std::string> registrationErrorText(const RegisterResponse& response);

}  // namespace zavo
