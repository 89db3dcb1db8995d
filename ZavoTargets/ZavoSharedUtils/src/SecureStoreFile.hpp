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

// A version of a file: its text (empty when missing) and its dictionary.
struct Snapshot {
  std::string text;
  plist::Dictionary dict;
};

// Reads `fileName` inside `dir` without following a link at either: the
// snapshot (a missing, unreadable or damaged file gives an empty dictionary).
// With `known`, a file whose text is unchanged is not parsed again.
Snapshot readSnapshot(const fs::path& dir, const std::string& fileName, const Snapshot* known = nullptr);

// Reads the dictionary of `fileName` inside `dir` without following a link at
// either. Missing, unreadable, damaged or not a dictionary: no value.
std::optional<plist::Dictionary> readDictionary(const fs::path& dir, const std::string& fileName);

// Under the folder's lock for `fileName`: reads the file afresh, sets (or,
// with no value, removes) `key`, and replaces the file atomically (temporary
// file created O_EXCL|O_NOFOLLOW with the policy's mode, fsync, rename).
// Returns the dictionary now on disk. `known` (optional) is the version the
// caller last saw, which spares parsing an unchanged file; it is updated to the
// version now on disk. Nothing is written when the key already holds the value. Throws std::system_error when the folder cannot be
// opened or the file cannot be written; the old file then stays in place.
plist::Dictionary updateKey(const fs::path& dir, const std::string& fileName, const std::string& key,
                            const std::optional<plist::Value>& value, const FilePolicy& policy,
                            bool* changed = nullptr, Snapshot* known = nullptr);

// Whether `value` can be stored: encodable as the JSON property-list form
// (UTF-8 texts and keys, dates within the years 1 to 9999, bounded nesting).
bool isStorable(const plist::Value& value);

// gid of the group "zavo" that shares the app-group container, when it exists.
std::optional<gid_t> sharedGroup();

}  // namespace zavo::securestore
