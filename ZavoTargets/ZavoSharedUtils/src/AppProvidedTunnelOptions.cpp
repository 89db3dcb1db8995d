#include "ZavoSharedUtils/AppProvidedTunnelOptions.hpp"

#include <zavo/paths/paths.hpp>

#include "SourceTaggedLog.hpp"
#include "ZavoSharedUtils/PublishedUserDefault.hpp"
#include "ZavoSharedUtils/UserDefaultsValue.hpp"

namespace zavo::AppProvidedTunnelOptions {

namespace {

constexpr const char* kFile = "ZavoSharedUtils/AppProvidedTunnelOptions";
namespace lvl = spdlog::level;

void warn(const char* function, const std::string& msg) { detail::logTagged(lvl::warn, kFile, function, msg); }

std::optional<nlohmann::json> toJson(const plist::Value& v) {
  try {
    return nlohmann::json::parse(v.toJSON());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The typed setting's value, read as the settings catalogue reads it.
template <class T>
T typedSetting(defaults::Suite* suite, std::string_view key, T fallback) {
  if (!suite) return fallback;
  return convertUserDefaultsObject<T>(suite->object(key)).value_or(fallback);
}

}  // namespace

defaults::Suite* sharedSuite() { return userdefaults::sharedSuite().get(); }

std::optional<std::string> currentValue(std::string_view key, defaults::Suite* suite) {
  if (!suite) return std::nullopt;
  auto value = typedSetting<std::optional<std::string>>(suite, key, std::nullopt);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> currentValue(std::string_view key) { return currentValue(key, sharedSuite()); }

std::optional<std::vector<std::uint8_t>> activeUserOptionsPayload(defaults::Suite* suite) {
  nlohmann::json doc = nlohmann::json::object();
  for (std::string_view key : activeUserKeys) {
    nlohmann::json value;
    if (key == "officeModeEnabledByUser") {
      value = typedSetting<bool>(suite, key, true);
    } else if (key == "global_CaptivePortalDetection") {
      value = typedSetting<std::int64_t>(suite, key, 1);
    } else if (key == "activeUserAuthenticated") {
      value = typedSetting<bool>(suite, key, false);
    } else if (auto text = currentValue(key, suite)) {
      value = *text;
    }
    doc[std::string(key)] = std::move(value);
  }
  try {
    std::string text = doc.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a stored text that is not UTF-8
  }
}

std::optional<std::vector<std::uint8_t>> activeUserOptionsPayload() { return activeUserOptionsPayload(sharedSuite()); }

std::optional<OptionDictionary> optionsFromPayload(std::string_view payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  OptionDictionary out;
  for (auto& [key, value] : doc.items()) out.emplace(key, value);
  return out;
}

OptionDictionary activeUserOptions(const OptionDictionary& tunnelOptions) {
  OptionDictionary out;
  for (std::string_view key : activeUserKeys) {
    auto it = tunnelOptions.find(key);
    out.emplace(std::string(key), it == tunnelOptions.end() ? nlohmann::json(nullptr) : it->second);
  }
  return out;
}

std::optional<OptionDictionary> savedActiveUserOptions(defaults::Suite* suite) {
  if (!suite) {
    warn(__func__, "savedActiveUserOptions: no shared user defaults");
    return std::nullopt;
  }
  OptionDictionary out;
  for (std::string_view key : activeUserKeys)
    if (auto stored = suite->object(key))
      if (auto value = toJson(*stored)) out.emplace(std::string(key), std::move(*value));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<OptionDictionary> savedActiveUserOptions() { return savedActiveUserOptions(sharedSuite()); }

void saveActiveUserOptions(const OptionDictionary& options, defaults::Suite* suite) {
  if (!suite) {
    warn(__func__, "saveActiveUserOptions: no shared user defaults");
    return;
  }
  for (std::string_view key : activeUserKeys) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    try {
      if (it->second.is_null()) {
        suite->remove(key);
        continue;
      }
      std::string error;
      auto value = plist::Value::tryFromJSON(it->second.dump(), &error);
      if (!value) {
        warn(__func__, "saveActiveUserOptions: " + std::string(key) + " not stored: " + error);
        continue;
      }
      suite->set(key, *value);
    } catch (const std::exception& e) {
      warn(__func__, "saveActiveUserOptions: " + std::string(key) + " not stored: " + e.what());
    }
  }
}

void saveActiveUserOptions(const OptionDictionary& options) { saveActiveUserOptions(options, sharedSuite()); }

OptionDictionary mergeActiveUserKeys(const OptionDictionary& from, OptionDictionary into) {
  for (std::string_view key : activeUserKeys) {
    auto it = from.find(key);
    if (it == from.end()) continue;
    if (it->second.is_null()) {
      if (auto t = into.find(key); t != into.end()) into.erase(t);
    } else {
      into.insert_or_assign(std::string(key), it->second);
    }
  }
  return into;
}

void applyActiveUserOptions(const OptionDictionary& options, OptionalOptionDictionary& target) {
  for (std::string_view key : activeUserKeys) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    target.insert_or_assign(std::string(key),
                            it->second.is_null() ? std::nullopt : std::optional<nlohmann::json>(it->second));
  }
}

void preserveActiveUserOptions(const OptionDictionary& from, OptionalOptionDictionary& in) {
  for (std::string_view key : activeUserKeys) {
    auto it = from.find(key);
    in.insert_or_assign(std::string(key),
                        it == from.end() ? std::nullopt : std::optional<nlohmann::json>(it->second));
  }
}

}  // namespace zavo::AppProvidedTunnelOptions
