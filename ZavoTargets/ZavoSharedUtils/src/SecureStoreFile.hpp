#pragma once
// The on-disk side of a secure store, shared by the client processes (user
// and app-group scopes) and the helper (system scope): one JSON property-list
// dictionary per domain, changed key by key under an advisory lock and
// replaced atomically, so that writers of different keys never lose each
// other's updates.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zavo/plist/plist.hpp>

namespace zavo::securestore {

namespace fs = std::filesystem;

// How files of one folder are created.
struct FilePolicy {
  mode_t mode = 0600;
  // Group given to new files (and the lock file) when set; failures to set it
  // are logged, not fatal.
  std::optional<gid_t> group;
};

// Identity of one version of a file: inode and change time.
struct FileStamp {
  std::uint64_t inode = 0;
  long long ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stampOf(const fs::path& file);

// Reads the dictionary of `fileName` inside `dir` without following a link at
// either. Missing, unreadable, damaged or not a dictionary: no value.
std::optional<plist::Dictionary> readDictionary(const fs::path& dir, const std::string& fileName);

// Under the folder's lock for `fileName`: reads the file afresh, sets (or,
// with no value, removes) `key`, and replaces the file atomically (temporary
// file created O_EXCL|O_NOFOLLOW with the policy's mode, fsync, rename).
// Returns the dictionary now on disk; `written` gets the new file's stamp.
// Nothing is written when the key already holds the value. Throws std::system_error when the folder cannot be
// opened or the file cannot be written; the old file then stays in place.
plist::Dictionary updateKey(const fs::path& dir, const std::string& fileName, const std::string& key,
                            const std::optional<plist::Value>& value, const FilePolicy& policy,
                            bool* changed = nullptr, std::optional<FileStamp>* written = nullptr);

// Whether `value` can be stored: encodable as the JSON property-list form
// (UTF-8 texts and keys, dates within the years 1 to 9999, bounded nesting).
bool isStorable(const plist::Value& value);

// gid of the group "zavo" that shares the app-group container, when it exists.
std::optional<gid_t> sharedGroup();

}  // namespace zavo::securestore
