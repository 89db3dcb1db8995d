#pragma once
// The active user's identity and tunnel switches, carried from the client
// application (which builds them from its settings) to the tunnel extension
// (which stores them in its own view of the shared suite and overlays them
// on its tunnel options).
//
// Option dictionaries hold JSON values; JSON null is the null marker: "this
// key is known to be unset". In the optional-valued form an empty entry
// (key present, no value) tells the consumer to clear the key; a key that is
// absent means "leave as is".
//
// Every operation walks the eight active-user keys in their fixed order and
// ignores all other keys. The overloads without a suite use this process's
// handle of the shared suite "QX7WD2RM5T.group" (the settings catalogue's,
// with its root-written keys marked); a null suite stands for a suite that
// cannot be opened. Typed keys are read as the catalogue reads them.
#include <zavo/defaults/defaults.hpp>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::AppProvidedTunnelOptions {

using OptionDictionary = std::map<std::string, nlohmann::json, std::less<>>;
using OptionalOptionDictionary = std::map<std::string, std::optional<nlohmann::json>, std::less<>>;

inline constexpr std::array<std::string_view, 8> activeUserKeys = {
    "serverAddress",
    "accountId",
    "siteId",
    "lastAuthenticatedAccountId",
    "lastAuthenticatedSiteId",
    "officeModeEnabledByUser",
    "global_CaptivePortalDetection",
    "activeUserAuthenticated",
};

// The process's shared suite, or null when the app-group container is missing.
defaults::Suite* sharedSuite();

// Non-empty string stored under `key`; none otherwise.
std::optional<std::string> currentValue(std::string_view key, defaults::Suite* suite);
std::optional<std::string> currentValue(std::string_view key);

// The JSON document of the eight options (compact); none when it cannot be
// encoded.
std::optional<std::vector<std::uint8_t>> activeUserOptionsPayload(defaults::Suite* suite);
std::optional<std::vector<std::uint8_t>> activeUserOptionsPayload();

// The payload of an "updateTunnelOptions___:" message as an option
// dictionary; none when it is not a JSON object.
std::optional<OptionDictionary> optionsFromPayload(std::string_view payload);

// Exactly the eight keys: the input's value, or the null marker.
OptionDictionary activeUserOptions(const OptionDictionary& tunnelOptions);

// The stored values of the eight keys; none when the suite cannot be opened
// or holds none of them.
std::optional<OptionDictionary> savedActiveUserOptions(defaults::Suite* suite);
std::optional<OptionDictionary> savedActiveUserOptions();

// Stores each of the eight keys the input holds; the null marker removes it.
void saveActiveUserOptions(const OptionDictionary& options, defaults::Suite* suite);
void saveActiveUserOptions(const OptionDictionary& options);

// Target with the source's eight keys laid over it (null marker removes).
OptionDictionary mergeActiveUserKeys(const OptionDictionary& from, OptionDictionary into);

// Each of the eight keys the input holds goes to the target; the null marker
// becomes an empty entry. Other keys of the target stay.
void applyActiveUserOptions(const OptionDictionary& options, OptionalOptionDictionary& target);

// The target afterwards holds all eight keys: the source's value, or an
// empty entry where the source lacks the key.
void preserveActiveUserOptions(const OptionDictionary& from, OptionalOptionDictionary& in);

}  // namespace zavo::AppProvidedTunnelOptions
