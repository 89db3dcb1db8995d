#pragma once
// The file work of the database's carry-over, backups, restore and removal,
// behind one interface so that tests can make any single step fail.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavo {

// What failed, in the words of the file system or the database library.
struct FileError {
  std::string description;
};

class DatabaseFileManaging {
 public:
  virtual ~DatabaseFileManaging() = default;

  virtual bool fileExists(const std::filesystem::path& path) = 0;
  // Names of the folder's entries, in listing order.
  virtual std::optional<FileError> contentsOfDirectory(const std::filesystem::path& dir,
                                                       std::vector<std::string>& names) = 0;
  // Writes a consistent copy of the database at `from` (committed pages in
  // its write-ahead log included) into the new file `to` (mode 0600). `to`
  // must not exist.
  virtual std::optional<FileError> snapshotDatabase(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) = 0;
  // Renames `from` to `to`; over an existing `to` only when `replace`.
  virtual std::optional<FileError> moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                            bool replace) = 0;
  virtual std::optional<FileError> removeItem(const std::filesystem::path& path) = 0;
};

// The real file system and SQLite's online backup.
class DefaultDatabaseFileManager final : public DatabaseFileManaging {
 public:
  bool fileExists(const std::filesystem::path& path) override;
  std::optional<FileError> contentsOfDirectory(const std::filesystem::path& dir,
                                               std::vector<std::string>& names) override;
  std::optional<FileError> snapshotDatabase(const std::filesystem::path& from,
                                            const std::filesystem::path& to) override;
  std::optional<FileError> moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool replace) override;
  std::optional<FileError> removeItem(const std::filesystem::path& path) override;
};

}  // namespace zavo
