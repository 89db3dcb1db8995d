#include "ZavoSharedUtils/StringUtils.hpp"

#include <arpa/inet.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Utf8.hpp"
#include "ZavoNetworkUtils/IPAddressUtils.hpp"

namespace zavo {

std::string dropSuffix(std::string_view text, std::string_view suffix) {
  if (!suffix.empty() && text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix)
    return std::string(text.substr(0, text.size() - suffix.size()));
  return std::string(text);
}

std::optional<std::string> stringByAddingPercentEncodingForURLQueryValue(std::string_view text) {
  if (!detail::isValidUtf8(text)) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string removeWhitespacesAndNewLines(std::string_view text) {
  return detail::filterCodePoints(text, detail::isWhitespaceOrNewline);
}

std::string removeNewLines(std::string_view text) { return detail::filterCodePoints(text, detail::isNewline); }

std::string removeSuccessiveWhitespaces(std::string_view text) {
  return detail::filterCodePoints(text, detail::isWhitespaceOrNewline, true, ' ');
}

bool isInteger(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<uint8_t> asUtf8Data(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string stringFromIPAddress(uint32_t ipAddress) {
  in_addr a{};
  std::memcpy(&a, &ipAddress, sizeof a);
  return IPAddressUtils::numericHost(a).value_or("Illegal Address");
}

namespace {

std::optional<std::string> queryText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();  // numbers, Booleans, arrays, objects
}

}  // namespace

std::string stringFromHttpParameters(const nlohmann::json& parameters) {
  if (!parameters.is_object()) return {};
  std::string out;
  bool first = true;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    auto key = stringByAddingPercentEncodingForURLQueryValue(it.key());
    auto raw = queryText(it.value());
    std::optional<std::string> value = raw ? stringByAddingPercentEncodingForURLQueryValue(*raw) : std::nullopt;
    if (!key || !value) continue;
    if (!first) out.push_back('&');
    first = false;
    out += *key;
    out.push_back('=');
    out += *value;
  }
  return out;
}

namespace {

// The display formatter: the locale of the process environment, taken once.
locale_t displayLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    tzset();
    return l;
  }();
  return loc;
}

}  // namespace

std::string localizedString(Date date) {
  const locale_t loc = displayLocale();
  const double secs = std::floor(date.timeIntervalSince1970);
  if (!std::isfinite(secs) || secs < -6e13 || secs > 6e13) return {};
  const time_t t = static_cast<time_t>(secs);
  tm parts{};
  if (!localtime_r(&t, &parts)) return {};
  char buf[128];
  const size_t n = strftime_l(buf, sizeof buf, "%x %R", &parts, loc);
  return std::string(buf, n);
}

double elapsedTimeSinceNow(Date date) { return Date::now().timeIntervalSince1970 - date.timeIntervalSince1970; }

}  // namespace zavo
