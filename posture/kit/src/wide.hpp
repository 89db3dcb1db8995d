#pragma once
// UTF-32 wide strings (wchar_t is 4 bytes on Linux) to UTF-8 and back.
#include <string>
#include <string_view>

namespace zavo::posture::kit {

// Throws KitError (bad JSON) on a surrogate or a value beyond U+10FFFF, or
// when the text is longer than `maxUnits`.
std::string narrowUtf8(const wchar_t* text, size_t maxUnits);
// Each byte becomes one code unit; the kit's answers are ASCII.
wchar_t* widenCopy(std::string_view ascii);

}  // namespace zavo::posture::kit
