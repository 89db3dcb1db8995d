#pragma once
// The two adapters through which the provider gives the crash reporter its
// account identity: a custom value under a key, and the report's user.
#include <string>

namespace zavo::crashreport {

void setCustomValue(const std::string& value, const std::string& key);
void setUserID(const std::string& userId);

}  // namespace zavo::crashreport
