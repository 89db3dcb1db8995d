#include "wide.hpp"

#include <cstring>

#include "errors.hpp"

namespace zavo::posture::kit {

static_assert(sizeof(wchar_t) == 4, "the kit speaks 4-byte wide strings");

std::string narrowUtf8(const wchar_t* text, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; text[i] != L'\0'; ++i) {
    if (i >= maxUnits) throw KitError(ZAVO_POSTURE_KIT_E_BAD_JSON, "the document is longer than " + std::to_string(maxUnits) + " characters");
    auto c = static_cast<uint32_t>(text[i]);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      throw KitError(ZAVO_POSTURE_KIT_E_BAD_JSON, "the document holds a code unit that is no character");
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

wchar_t* widenCopy(std::string_view ascii) {
  auto* w = new wchar_t[ascii.size() + 1];
  for (size_t i = 0; i < ascii.size(); ++i) w[i] = static_cast<wchar_t>(static_cast<unsigned char>(ascii[i]));
  w[ascii.size()] = L'\0';
  return w;
}

}  // namespace zavo::posture::kit
