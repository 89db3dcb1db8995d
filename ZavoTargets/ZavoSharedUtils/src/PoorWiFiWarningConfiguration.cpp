#include <ZavoSharedUtils/PoorWiFiWarningConfiguration.hpp>

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace zavo {

const PoorWiFiWarningConfiguration PoorWiFiWarningConfiguration::defaults{};

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

locale_t posixLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

const plist::Value& member(const plist::Dictionary& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) throw PoorWiFiWarningConfiguration::CodingError(std::string("key not found: ") + key);
  return it->second;
}

[[noreturn]] void mismatch(const char* key, const char* expected, const plist::Value& v) {
  throw PoorWiFiWarningConfiguration::CodingError(std::string("type mismatch for ") + key + ": expected " + expected +
                                                  ", found " + std::string(plist::kindName(v.kind())));
}

bool boolMember(const plist::Dictionary& dict, const char* key) {
  const auto& v = member(dict, key);
  if (auto b = v.asBool()) return *b;
  mismatch(key, "bool", v);
}

// A number: a real, or an integer that a double holds exactly.
double doubleMember(const plist::Dictionary& dict, const char* key) {
  const auto& v = member(dict, key);
  if (auto d = v.asReal()) return *d;
  constexpr std::int64_t exact = std::int64_t{1} << 53;
  if (auto i = v.asInt64(); i && *i > -exact && *i < exact) return static_cast<double>(*i);
  mismatch(key, "real", v);
}

std::int64_t intMember(const plist::Dictionary& dict, const char* key) {
  const auto& v = member(dict, key);
  if (auto i = v.asInt64()) return *i;
  mismatch(key, "integer", v);
}

}  // namespace

std::optional<double> parsePolicyDouble(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isTrimmed(text[begin])) ++begin;
  while (end > begin && isTrimmed(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  const std::string trimmed(text.substr(begin, end - begin));
  locale_t locale = posixLocale();
  if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  char* stop = nullptr;
  const double value = ::strtod_l(trimmed.c_str(), &stop, locale);
  // The whole text must be the number (an embedded NUL stops strtod early).
  if (stop != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

PoorWiFiWarningConfiguration PoorWiFiWarningConfiguration::fromRawValues(
    bool networkInfoUI, const std::optional<std::string>& wifiThresholdDbmRawValue,
    const std::optional<std::string>& wifiHysteresisRawValue, std::optional<std::int64_t> wifiSampleSeconds,
    std::optional<std::int64_t> wifiMinSamples, bool officeMode, bool showBalloonSignal) {
  auto number = [](const std::optional<std::string>& raw, double fallback) {
    if (!raw) return fallback;
    return parsePolicyDouble(*raw).value_or(fallback);
  };
  return PoorWiFiWarningConfiguration(networkInfoUI, number(wifiThresholdDbmRawValue, defaultWifiThresholdDbm),
                                      number(wifiHysteresisRawValue, defaultWifiHysteresis),
                                      wifiSampleSeconds.value_or(defaultWifiSampleSeconds),
                                      wifiMinSamples.value_or(defaultWifiMinSamples), officeMode, showBalloonSignal);
}

plist::Data PoorWiFiWarningConfiguration::propertyListData() const {
  plist::Dictionary dict;
  dict.emplace("networkInfoUI", plist::Value(networkInfoUI));
  dict.emplace("wifiThresholdDbm", plist::Value(wifiThresholdDbm));
  dict.emplace("wifiHysteresis", plist::Value(wifiHysteresis));
  dict.emplace("wifiSampleSeconds", plist::Value(wifiSampleSeconds));
  dict.emplace("wifiMinSamples", plist::Value(wifiMinSamples));
  dict.emplace("officeMode", plist::Value(officeMode));
  dict.emplace("showBalloonSignal", plist::Value(showBalloonSignal));
  std::string json;
  try {
    json = plist::Value(std::move(dict)).toJSON();
  } catch (const std::exception& e) {
    throw CodingError(e.what());
  }
  return plist::Data(json.begin(), json.end());
}

PoorWiFiWarningConfiguration PoorWiFiWarningConfiguration::fromPropertyListData(const plist::Data& data) {
  std::string error;
  auto value = plist::Value::tryFromJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                         &error);
  if (!value) throw CodingError("not a property list: " + error);
  const auto* dict = value->asDictionary();
  if (!dict) throw CodingError("expected a dictionary, found " + std::string(plist::kindName(value->kind())));
  PoorWiFiWarningConfiguration c;
  c.networkInfoUI = boolMember(*dict, "networkInfoUI");
  c.wifiThresholdDbm = doubleMember(*dict, "wifiThresholdDbm");
  c.wifiHysteresis = doubleMember(*dict, "wifiHysteresis");
  c.wifiSampleSeconds = intMember(*dict, "wifiSampleSeconds");
  c.wifiMinSamples = intMember(*dict, "wifiMinSamples");
  c.officeMode = boolMember(*dict, "officeMode");
  c.showBalloonSignal = boolMember(*dict, "showBalloonSignal");
  return c;
}

}  // namespace zavo
