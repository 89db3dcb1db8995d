#pragma once
// The file logger of a client process: rolling log files in a folder of the
// app-group container ("AppLogs", "AppExtensionLogs", "DNSExtensionLogs") or
// in the process's default log folder, written in the ZVLogFormatter line.
//
// Files are named "<process>.<yyyy-MM-dd--HH-mm-ss-SSS>.log" (UTC) and
// created 0640, with the group "zavo" where that group exists: they hold
// device identifiers and addresses and are never world-readable. A file rolls
// when it reaches the maximum size or has been written for the rolling
// frequency; after each roll the oldest files of the process go until at
// most the maximum number remain and together they fit the disk quota.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SharedFiles/ZVLogFormatter.hpp"

namespace zavo {

struct RollingLogFileOptions {
  double rollingFrequency = 86400;             // seconds; 0 or less: never by age
  uint64_t maximumFileSize = 3145728;          // bytes; 0: never by size
  uint64_t logFilesDiskQuota = 52428800;       // bytes; 0: no quota
  uint32_t maximumNumberOfLogFiles = 10;       // 0: no limit
  // The wall clock the files' ages and names are read on (tests set it).
  std::function<std::chrono::system_clock::time_point()> now;
};

class RollingLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RollingLogFileSink(std::filesystem::path folder, std::string processName, RollingLogFileOptions options);
  ~RollingLogFileSink() override;

  const std::filesystem::path& folder() const { return folder_; }
  // The file being written, empty before the first line.
  std::filesystem::path currentFile();
  // This process's log files in the folder, oldest first.
  std::vector<std::filesystem::path> logFiles();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool openFile();
  void closeFile();
  void enforceLimits();
  std::vector<std::filesystem::path> listFiles() const;
  std::chrono::system_clock::time_point now() const;

  std::filesystem::path folder_;
  std::string processName_;
  RollingLogFileOptions options_;
  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point opened_{};
};

namespace FileLogInitializer {

struct LogLocation {
  enum class Kind { sharedContainer, defaultLocation };
  Kind kind = Kind::defaultLocation;
  std::string appGroupIdentifier;
  std::string folder;

  static LogLocation sharedContainer(std::string appGroupIdentifier, std::string folder) {
    return {Kind::sharedContainer, std::move(appGroupIdentifier), std::move(folder)};
  }
  static LogLocation defaultLocation() { return {}; }
};

struct Parameters {
  LogLocation location = LogLocation::defaultLocation();
  std::shared_ptr<ZVLogFormatter> formatter;  // null: a new ZVLogFormatter
  double rollingFrequency = 86400;
  uint64_t maximumFileSize = 3145728;
  uint64_t logFilesDiskQuota = 52428800;
  uint32_t maximumNumberOfLogFiles = 10;
  std::function<std::chrono::system_clock::time_point()> now;  // tests only
  std::string processName;                                     // empty: this program's name
};

// The container folder of an app group; none for a group this system has not.
std::optional<std::filesystem::path> containerDirectory(const std::string& appGroupIdentifier);
// Where `defaultLocation` writes: /var/log/zavo for root, the user's data
// folder's "Logs" otherwise.
std::filesystem::path defaultLogDirectory();

// The file logger (a sink at the verbose level), ready to be added.
std::shared_ptr<RollingLogFileSink> makeFileLogger(const Parameters& parameters = {});

// Adds a sink to spdlog's default logger (replacing the logger with one that
// has the old sinks and this one), at the verbose level.
void addToDefaultLogger(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace FileLogInitializer
}  // namespace zavo
