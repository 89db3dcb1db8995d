#pragma once
// Running command-line tools: argv only (never a shell), standard input on
// /dev/null, standard output and error drained at the same time while the
// tool runs, every wait bounded by a time-out after which the tool and its
// process group are killed, and captured output capped.
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace zavo {

// The error of a tool that could not start or did not end with status 0.
struct ProcessError : std::exception {
  // "NSPOSIXErrorDomain" for a start failure (code = errno),
  // "NSCocoaErrorDomain" for a termination status other than 0 (code = status).
  std::string domain;
  int code = 0;
  std::string localizedDescription;

  ProcessError() = default;
  ProcessError(std::string d, int c, std::string desc)
      : domain(std::move(d)), code(c), localizedDescription(std::move(desc)) {}
  const char* what() const noexcept override { return localizedDescription.c_str(); }
  bool operator==(const ProcessError& o) const {
    return domain == o.domain && code == o.code && localizedDescription == o.localizedDescription;
  }
};

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

class Process {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
  static constexpr std::size_t kDefaultOutputLimit = 16u << 20;

  // Configuration, set before a run.
  std::filesystem::path executableURL;
  std::vector<std::string> arguments;
  // A tool still running after this long is killed; its status is then the signal number.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Bytes kept of each of standard output and error; the rest is read and dropped.
  std::size_t outputLimitBytes = kDefaultOutputLimit;

  // Trimmed standard output, or the error.
  using Result = std::variant<std::string, ProcessError>;

  // Runs `path` with `arguments`, its standard output written into the
  // existing file `writingOutputTo` (appended, or replacing the content);
  // standard error is the caller's. Never throws. `completion` runs exactly
  // once: with false before returning when the file cannot be opened or the
  // tool cannot start, else from a supervising thread when the tool has
  // ended, with true exactly for status 0.
  static void executeProcess(const std::string& path, const std::vector<std::string>& arguments,
                             const std::filesystem::path& writingOutputTo, bool shouldAppend,
                             std::function<void(bool)> completion,
                             std::chrono::milliseconds timeout = kDefaultTimeout);

  // Runs the configured tool to its end; returns the trimmed standard output
  // or throws ProcessError (start failure, or status other than 0 with the
  // trimmed standard error, or "Termination status is not 0.", as description).
  std::string runAndWaitUntilExitAndReturnOutput() const;

  // Same, asynchronously: `completion` runs exactly once, before returning on
  // a start failure, else from a supervising thread.
  void runWithCompletionHandler(std::function<void(Result)> completion) const;

  // The building block of the above, for callers that need the status itself:
  // runs `path` with standard output and error sent to the given descriptors
  // (-1: the caller's own) and waits at most `timeout`.
  struct Termination {
    int status = 0;         // exit status, or the signal number when killed
    bool signaled = false;  // ended by a signal
    bool timedOut = false;  // killed because of the time-out
    pid_t pid = 0;          // the child's process id
  };
  static std::variant<Termination, ProcessError> runToExit(const std::filesystem::path& path,
                                                           const std::vector<std::string>& arguments,
                                                           int standardOutputFd, int standardErrorFd,
                                                           std::chrono::milliseconds timeout = kDefaultTimeout);
};

// Trims white space and line breaks (Unicode's sets) at both ends of UTF-8
// text; text that is not valid UTF-8 becomes the empty text.
std::string trimmedUTF8OrEmpty(std::string_view bytes);

}  // namespace zavo
