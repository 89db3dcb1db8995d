// Whole-file reads and writes, folder trimming and small text helpers of the
// platform layer. No state; no protection against two writers of one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo/platform/value_or_error.hpp"

namespace zavo::platform::utils {

// The whole content (input is always added to `mode`); none when the file
// cannot be opened. An empty file gives an empty string.
std::optional<std::string> read_file_into_string(const std::string& path,
                                                 std::ios_base::openmode mode = std::ios_base::in);

// Replaces the file whole: a new file of mode 0600 in the same folder,
// written, fsynced and renamed over the path, so a crash leaves the old or the
// new content and a link at the path is replaced, never followed. With
// std::ios_base::app in `mode` the bytes are appended in place instead (a
// file created then is 0600 too). false when the file could not be written;
// the old content then stays and nothing new is left behind.
bool write_string_to_file(const std::string& path, const std::string& bytes,
                          std::ios_base::openmode mode = std::ios_base::out);

// fopen with `mode` ("r", "wt", "a+", ...): the handle and 0, or nullptr and
// errno. Files it creates get mode 0600, and a symbolic link at the path is
// refused for every mode that may create (ELOOP).
std::pair<FILE*, int> epp_fopen(const std::string& path, const char* mode);

// Size of a regular file (links followed), or "file <path> does not exist"
// (also for a folder), or "failed determining file size. ..." with the file
// system's error.
ValueOrError<uint64_t> get_file_size(const std::string& path);

// Keeps the newest files of a folder: when the folder has more entries (of any
// kind) than `keep`, removes its oldest regular files, entries − keep of them
// at most. Returns the paths removed, oldest first. File-system errors raise.
std::vector<std::string> trim_oldest_files_in_directory(const std::string& folder, std::size_t keep);

std::string to_lower(std::string text);
// `text` without any of the characters of `chars`, order kept.
std::string remove_chars(std::string text, std::string_view chars);
// For logs: "[REDACTED]" when `show_tail` is false; otherwise "*" for every
// character, except that a text of more than 12 characters keeps its last 4.
std::string redact_secret(const std::string& text, bool show_tail);

}  // namespace zavo::platform::utils

namespace zavo::platform::SSLUtils {

// Removes one file; false when there was none. Other failures raise
// std::filesystem::filesystem_error.
bool del_certificate_from_file(const std::string& path);

}  // namespace zavo::platform::SSLUtils
