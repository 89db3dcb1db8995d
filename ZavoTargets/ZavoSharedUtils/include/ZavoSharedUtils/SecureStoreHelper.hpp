#pragma once
// The privileged helper's side of the system-scope secure store, and the
// client's calls to it. The helper takes a domain name, never a path: it
// derives the file under its own root-owned folder, opens it without
// following links and writes it atomically with mode 0600.
//
// Calls on the helper's command service (Constants below), arguments and
// answers as dictionaries; caches travel as their JSON property-list text so
// that every value kind survives:
//   readSecureStoreCacheFromDisk  {domain}                 -> cache text, or null when unreadable
//   writeSecureStoreCacheToDisk   {domain, key, value?}    -> {cache: text now on disk, changed: bool}
// (an absent `value` removes the key). Bad domains and failures answer an
// error in the domain "SecureStore".
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zavo/plist/plist.hpp>
#include <zavo/xpc/connection.hpp>

namespace zavo {

struct SecureStoreHelper {
  SecureStoreHelper() = delete;

  // The helper daemon's command service.
  static constexpr std::string_view serviceName = "com.zavonetworks.mac.client.daemon";
  static constexpr std::string_view readMethod = "readSecureStoreCacheFromDisk";
  static constexpr std::string_view writeMethod = "writeSecureStoreCacheToDisk";
  static constexpr std::string_view errorDomain = "SecureStore";

  // Letters, digits, '.', '_' and '-', not "." or "..", no "..", at most 200
  // characters.
  static bool isValidDomain(std::string_view domain);

  // The system scope's folder: <state>/ZavoNetworks (root-owned, 0700).
  static std::filesystem::path systemDirectory();

  // Helper side. Throw std::invalid_argument for a bad domain, key or value and
  // std::system_error when the folder is not a safe directory or the write fails.
  static std::optional<plist::Dictionary> readSecureStoreCacheFromDisk(const std::string& domain);
  // `changed` (when given) tells whether the file was rewritten.
  static plist::Dictionary writeSecureStoreCacheToDisk(const std::string& domain, const std::string& key,
                                                      const std::optional<plist::Value>& value,
                                                      bool* changed = nullptr);

  // The two methods, to be exported on the helper's command service.
  static void addMethods(xpc::Interface& interface);

  // Client side: the same calls through `connection`, bounded by `timeout`.
  // No value when the helper cannot be reached or refuses.
  static std::optional<plist::Dictionary> read(xpc::Connection& connection, const std::string& domain,
                                               std::chrono::milliseconds timeout);
  static std::optional<plist::Dictionary> write(xpc::Connection& connection, const std::string& domain,
                                                const std::string& key, const std::optional<plist::Value>& value,
                                                std::chrono::milliseconds timeout, bool* changed = nullptr);
};

}  // namespace zavo
