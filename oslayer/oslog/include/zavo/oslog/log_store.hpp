#pragma once
// The system log store: entries of a time window, read from the systemd
// journal where the machine has one, otherwise from the product's own log
// files. Reading stops at a deadline and keeps what it has by then.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zavo/oslog/log_entry.hpp"
#include "zavo/oslog/time_zone.hpp"

namespace zavo::oslog {

struct Query {
  Date start;  // inclusive
  Date end;    // inclusive
  // Reading stops here; what was read before stays valid.
  std::chrono::steady_clock::time_point deadline;
};

struct ScanResult {
  std::size_t delivered = 0;     // entries handed to the sink
  std::size_t unreadable = 0;    // lines that did not parse or were too long
  bool deadlineReached = false;  // stopped by the deadline
  bool stoppedBySink = false;    // the sink asked to stop
  bool limitReached = false;     // more text than a scan keeps (log files only)
  bool failed = false;           // the store could not be read at all
  std::string error;             // why, when failed
};

// Receives entries in time order; returns false to stop the scan.
using EntrySink = std::function<bool(const LogEntry&)>;

class LogStore {
 public:
  virtual ~LogStore() = default;
  virtual ScanResult scan(const Query& query, const EntrySink& sink) = 0;
  virtual std::string kind() const = 0;
};

// The journal, through `journalctl -o json`.
class JournalStore final : public LogStore {
 public:
  struct Options {
    std::filesystem::path journalctl = "/usr/bin/journalctl";
    // Added before the window arguments, e.g. {"--directory=/x"}.
    std::vector<std::string> extraArguments;
  };
  JournalStore() : JournalStore(Options{}) {}
  explicit JournalStore(Options options) : options_(std::move(options)) {}
  ScanResult scan(const Query& query, const EntrySink& sink) override;
  std::string kind() const override { return "journal"; }
  // The argument vector (without the program) for a window.
  static std::vector<std::string> windowArguments(const Query& query);

 private:
  Options options_;
};

// The product's own log files.
class LogFileStore final : public LogStore {
 public:
  struct Directory {
    std::filesystem::path path;
    // Process name of every file in it; empty: the file name up to its first '.'.
    std::string process;
  };
  LogFileStore(std::vector<Directory> directories, TimeZone nativeZone)
      : directories_(std::move(directories)), nativeZone_(nativeZone) {}
  ScanResult scan(const Query& query, const EntrySink& sink) override;
  std::string kind() const override { return "files"; }

  // Where the product's processes write their logs (under paths::root()).
  static std::vector<Directory> defaultDirectories();

 private:
  std::vector<Directory> directories_;
  TimeZone nativeZone_;
};

// True when one of the directories holds journal files (*.journal), directly
// or in a machine-id subdirectory.
bool journalAvailable(const std::vector<std::filesystem::path>& journalDirectories = {
                          "/run/log/journal", "/var/log/journal"});

// The journal when journalAvailable() and journalctl exists, else the
// product's log files in their default directories, native lines read in the
// machine's zone.
std::unique_ptr<LogStore> openSystemLogStore();

}  // namespace zavo::oslog
