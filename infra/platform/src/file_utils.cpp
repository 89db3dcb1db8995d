#include "zavo/platform/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace zavo::platform::utils {

namespace {

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void fsyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> read_file_into_string(const std::string& path, std::ios_base::openmode mode) {
  std::ifstream in(path, mode | std::ios_base::in);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

bool write_string_to_file(const std::string& path, const std::string& bytes, std::ios_base::openmode mode) {
  if (path.empty()) return false;
  if (mode & std::ios_base::app) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, bytes);
    return ::close(fd) == 0 && ok;
  }
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // mkstemp creates the file 0600 with O_EXCL: never a link, never an old file.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  fsyncFolder(folder);
  return true;
}

std::pair<FILE*, int> epp_fopen(const std::string& path, const char* mode) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return {nullptr, EINVAL};
  const bool plus = std::strchr(mode, '+') != nullptr;
  if (mode[0] == 'r') {
    // Opens only what exists: nothing is created, so fopen's own rules hold.
    FILE* f = std::fopen(path.c_str(), mode);
    return {f, f != nullptr ? 0 : errno};
  }
  int flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW;
  flags |= mode[0] == 'w' ? O_TRUNC : O_APPEND;
  if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  if (std::strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return {nullptr, errno};
  FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int e = errno;
    ::close(fd);
    return {nullptr, e};
  }
  return {f, 0};
}

ValueOrError<uint64_t> get_file_size(const std::string& path) {
  try {
    if (!fs::is_regular_file(fs::status(path))) return ValueOrError<uint64_t>::fail("file " + path + " does not exist");
    return ValueOrError<uint64_t>::ok(static_cast<uint64_t>(fs::file_size(path)));
  } catch (const fs::filesystem_error& e) {
    return ValueOrError<uint64_t>::fail("failed determining file size. " + e.path1().string() + ", " +
                                        e.path2().string() + ", " + e.code().message() + ", " + e.what());
  }
}

std::vector<std::string> trim_oldest_files_in_directory(const std::string& folder, std::size_t keep) {
  std::vector<std::string> removed;
  const auto count = static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  if (count <= keep) return removed;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace_back(fs::last_write_time(entry.path()), entry.path());
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t toRemove = std::min(count - keep, files.size());
  for (std::size_t i = 0; i < toRemove; ++i)
    if (fs::remove(files[i].second)) removed.push_back(files[i].second.string());
  return removed;
}

std::string to_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string remove_chars(std::string text, std::string_view chars) {
  text.erase(std::remove_if(text.begin(), text.end(), [&](char c) { return chars.find(c) != std::string_view::npos; }),
             text.end());
  return text;
}

std::string redact_secret(const std::string& text, bool show_tail) {
  if (!show_tail) return "[REDACTED]";
  if (text.size() > 12) return std::string(text.size() - 4, '*') + text.substr(text.size() - 4);
  return std::string(text.size(), '*');
}

}  // namespace zavo::platform::utils

namespace zavo::platform::SSLUtils {

bool del_certificate_from_file(const std::string& path) { return fs::remove(path); }

}  // namespace zavo::platform::SSLUtils
