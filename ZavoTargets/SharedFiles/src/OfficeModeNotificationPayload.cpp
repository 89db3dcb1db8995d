#include "SharedFiles/OfficeModeNotificationPayload.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace zavo {
namespace {

constexpr std::array<std::pair<UserAgentStatisticsKeys, std::string_view>, 2> kStatisticsKeys = {{
    {UserAgentStatisticsKeys::lastConnectedDate, "lastConnectedDate"},
    {UserAgentStatisticsKeys::activated, "activated"},
}};

constexpr std::array<std::pair<OfficeModeNotificationKeys, std::string_view>, 3> kNotificationKeys = {{
    {OfficeModeNotificationKeys::title, "title"},
    {OfficeModeNotificationKeys::body, "body"},
    {OfficeModeNotificationKeys::timestampMs, "timestampMs"},
}};

template <class E, size_t N>
std::string_view textOf(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
  for (const auto& [k, v] : table)
    if (k == e) return v;
  return "";
}

template <class E, size_t N>
std::optional<E> caseOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [k, v] : table)
    if (v == text) return k;
  return std::nullopt;
}

// A number as a signed 64-bit integer: integers as they are, reals truncated
// toward zero; none for what does not fit (or NaN).
std::optional<std::int64_t> int64Of(const plist::Value& v) {
  if (auto i = v.asInt64()) return i;
  if (auto d = v.asReal()) {
    const double t = std::trunc(*d);
    // 2^63 is exactly representable; everything below it fits.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(UserAgentStatisticsKeys key) { return textOf(kStatisticsKeys, key); }
std::optional<UserAgentStatisticsKeys> userAgentStatisticsKeys(std::string_view text) {
  return caseOf(kStatisticsKeys, text);
}
std::string_view rawValue(OfficeModeNotificationKeys key) { return textOf(kNotificationKeys, key); }
std::optional<OfficeModeNotificationKeys> officeModeNotificationKeys(std::string_view text) {
  return caseOf(kNotificationKeys, text);
}

std::optional<OfficeModeNotificationPayload> OfficeModeNotificationPayload::fromDictionary(
    const plist::Dictionary& dictionary) {
  auto find = [&](OfficeModeNotificationKeys key) -> const plist::Value* {
    auto it = dictionary.find(rawValue(key));
    return it == dictionary.end() ? nullptr : &it->second;
  };
  const plist::Value* title = find(OfficeModeNotificationKeys::title);
  const plist::Value* body = find(OfficeModeNotificationKeys::body);
  const plist::Value* timestamp = find(OfficeModeNotificationKeys::timestampMs);
  if (!title || !title->asString() || !body || !body->asString() || !timestamp) return std::nullopt;
  auto ms = int64Of(*timestamp);
  if (!ms) return std::nullopt;
  return OfficeModeNotificationPayload{*title->asString(), *body->asString(), *ms};
}

plist::Dictionary OfficeModeNotificationPayload::dictionary() const {
  plist::Dictionary d;
  d.emplace(rawValue(OfficeModeNotificationKeys::title), plist::Value(title));
  d.emplace(rawValue(OfficeModeNotificationKeys::body), plist::Value(body));
  d.emplace(rawValue(OfficeModeNotificationKeys::timestampMs), plist::Value(timestampMs));
  return d;
}

}  // namespace zavo
