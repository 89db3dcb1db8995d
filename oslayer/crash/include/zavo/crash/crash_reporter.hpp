#pragma once
// The crash-reporting stand-in: a handler for fatal signals that writes a
// crash report (signal, fault address, process, version, time, the custom
// keys and user identifier set so far, and the backtrace) into the log folder
// for later upload, then lets the signal end the process as it would have.
//
// The handler only uses async-signal-safe calls: everything it writes besides
// the signal and the backtrace is rendered beforehand, whenever a key or the
// user changes, into a buffer that the handler reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavo::crash {

struct Options {
  // Folder of the reports; created (0700) when missing.
  std::filesystem::path directory;
  std::string processName;  // empty: the program's file name
  std::string version;
};

class CrashReporter {
 public:
  CrashReporter() = delete;

  // Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
  // SIGTRAP, on an alternate stack. Throws std::system_error when the folder
  // cannot be made. Calling it again changes the options.
  static void install(const Options& options);
  static bool installed();

  // A value under a key on future reports (an empty value removes the key).
  // Keys and values are limited to 256 bytes each and 32 keys; line breaks and
  // control characters are replaced.
  static void setCustomValue(std::string_view value, std::string_view key);
  // The user identifier of future reports.
  static void setUserID(std::string_view userId);

  // What future reports carry: the value under a key (none when unset) and
  // the user identifier (empty when unset), as cleaned on the way in.
  static std::optional<std::string> customValue(std::string_view key);
  static std::string userID();

  // The run marker: install() leaves "<process>.running" in
  // paths::runDir() / "crash" and notes whether one was already there,
  // that is, whether the previous run of the process ended without
  // markOrderlyExit(). markOrderlyExit() removes the marker; every orderly
  // exit of the process calls it.
  static bool didCrashDuringPreviousLaunch();
  static void markOrderlyExit();

  // The name reports get: "<process>-<pid>-<seconds since 1970>.crash".
  static constexpr std::string_view extension = ".crash";
};

}  // namespace zavo::crash
