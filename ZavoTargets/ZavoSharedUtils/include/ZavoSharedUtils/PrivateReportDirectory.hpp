#pragma once
// Hands one file from a root process to an ordinary user through a shared
// location: a fresh private directory (mkdtemp, 0700) holding the file
// (created O_EXCL|O_NOFOLLOW relative to the directory's descriptor),
// optionally given to the receiving user with fchown on the descriptors.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

struct PrivateReportDirectoryError : std::exception {
  enum class Step { invalidArgument, createDirectory, openDirectory, createFile, writeFile, changeFileOwner,
                    changeDirectoryOwner };
  static std::string_view rawValue(Step step);
  static std::optional<Step> stepFromRawValue(std::string_view raw);

  Step step;
  int32_t code;

  PrivateReportDirectoryError(Step s, int32_t c);
  // "step=createFile errno=17 (File exists)"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const PrivateReportDirectoryError& o) const { return step == o.step && code == o.code; }

 private:
  std::string description_;
};

struct PrivateReportDirectory {
  PrivateReportDirectory() = delete;

  struct SweepResult {
    std::ptrdiff_t removed = 0;
    std::ptrdiff_t failed = 0;
    std::ptrdiff_t kept = 0;
    bool operator==(const SweepResult&) const = default;
  };

  // The shared place where root hands reports to users: /run/zavo/reports
  // (under ZAVO_ROOT). It is outside /tmp so that a service with a private
  // /tmp and the user see the same directory; the service creates it at
  // start with mode 1777 (sticky, like /tmp).
  static std::filesystem::path defaultParentDirectory();

  // Writes `data` as `fileName` in a new directory `directoryPrefix`XXXXXX of
  // `parent`; with an owner, file and directory are given to that user.
  // Returns the file's path; throws PrivateReportDirectoryError after undoing
  // everything it created.
  static std::filesystem::path publish(const std::vector<uint8_t>& data, const std::string& fileName,
                                       const std::string& directoryPrefix, const std::filesystem::path& parent,
                                       std::optional<uid_t> owner);

  static std::optional<uid_t> uid(const std::string& forUserName);

  // The private directory holding a published file, when its name carries the prefix.
  static std::optional<std::filesystem::path> owningDirectory(const std::string& ofReportAt,
                                                              const std::string& directoryPrefix);

  // Removes private directories (holding only `fileName`) older than
  // `minimumAge` seconds. Never throws.
  static SweepResult sweepLeftovers(const std::string& directoryPrefix, const std::string& fileName,
                                    const std::filesystem::path& in, double minimumAge);

  static bool isValidFileName(std::string_view name);
  static bool isValidPrefix(std::string_view prefix);
};

}  // namespace zavo
