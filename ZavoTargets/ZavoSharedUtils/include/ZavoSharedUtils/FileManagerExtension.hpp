#pragma once
// Placing a file where another process or another user picks it up, and
// picking the newest files of a folder by name prefix, extension and time.
//
// Files handed to another user are never created under a predictable name in
// a folder others can write: each goes into a fresh private directory
// (mkdtemp, 0700) in the hand-over folder /run/zavo/reports (outside any
// service's private /tmp), created with O_CREAT|O_EXCL|O_NOFOLLOW, and given
// to the receiving account with fchown on the open descriptors.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zavo {

// A range of modification times: closed, half-open or open on either side.
struct DateRange {
  using Date = std::chrono::system_clock::time_point;
  std::optional<Date> lower;
  bool lowerInclusive = true;
  std::optional<Date> upper;
  bool upperInclusive = true;

  static DateRange closed(Date a, Date b) { return {a, true, b, true}; }
  static DateRange halfOpen(Date a, Date b) { return {a, true, b, false}; }
  static DateRange from(Date a) { return {a, true, std::nullopt, true}; }
  static DateRange through(Date b) { return {std::nullopt, true, b, true}; }
  static DateRange upTo(Date b) { return {std::nullopt, true, b, false}; }
  static DateRange all() { return {}; }
  bool contains(Date d) const;
};

class FileManager {
 public:
  FileManager() = default;
  static FileManager& defaultManager();

  // The app-group container of `groupIdentifier`, when it exists.
  std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view groupIdentifier) const;
  // $TMPDIR, else /tmp.
  std::filesystem::path temporaryDirectory() const;
  // Where the private hand-over directories go: /run/zavo/reports (under the
  // installation root), which the root services create with mode 1777.
  std::filesystem::path handOverFolder() const;

  // An empty file `named` in the group container (replacing what was there),
  // optionally owned by the account. None on failure (logged).
  std::optional<std::filesystem::path> createFileInSharedContainer(const std::string& named,
                                                                   const std::optional<std::string>& grantingPermissionTo,
                                                                   std::string_view groupIdentifier);
  // An empty file `named` in a new private directory of the hand-over folder,
  // else of the temporary directory; with an owner, file and directory are
  // that account's.
  std::optional<std::filesystem::path> createFileInTempFolder(const std::string& named,
                                                              const std::optional<std::string>& grantingPermissionTo);
  // A copy of `of` in `dest` (replacing what was there), optionally owned by
  // the account; the same file as the source only gets the owner.
  std::optional<std::filesystem::path> createCopy(const std::filesystem::path& of, const std::filesystem::path& dest,
                                                  const std::optional<std::string>& grantingPermissionTo);
  // A copy of `of` in a new private hand-over directory; else in the group
  // container, else in a private directory of the temporary directory.
  std::optional<std::filesystem::path> createTempCopy(const std::filesystem::path& of, std::string_view groupIdentifier,
                                                      const std::optional<std::string>& grantingPermissionTo);
  // For each prefix in order: the regular, not hidden files of `at` whose
  // name starts with it, whose extension is one of `extensions` and whose
  // modification time is `within`, newest first, at most `limitPerPrefix`.
  // Throws std::filesystem::filesystem_error when the folder cannot be listed.
  std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& at,
                                                         const std::vector<std::string>& fileNamePrefixes,
                                                         const std::vector<std::string>& extensions,
                                                         const DateRange& within, std::size_t limitPerPrefix);

  // Prefix of the private hand-over directories.
  static constexpr std::string_view handOverPrefix = "com.zavonetworks.files.";

 private:
  std::optional<std::filesystem::path> copyIntoPrivateDirectory(const std::filesystem::path& of,
                                                                const std::filesystem::path& parent,
                                                                std::optional<uid_t> owner, std::error_code& error);
};

struct EnvironmentUtils {
  EnvironmentUtils() = delete;
  enum class DeviceType { mac, ios };
  static std::string_view rawValue(DeviceType type);
  static std::optional<DeviceType> deviceTypeFromRawValue(std::string_view raw);
  // "developer.showScreen" of the process's standard settings, when a Boolean.
  static bool showDeveloperScreen();
};

}  // namespace zavo
