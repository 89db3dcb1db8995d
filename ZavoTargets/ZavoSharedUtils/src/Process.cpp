#include "ZavoSharedUtils/Process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "ChildRunner.hpp"
#include "SourceTaggedLog.hpp"

namespace zavo {
namespace {

constexpr const char* kFile = "Process+Execution";

// Decodes one UTF-8 sequence at s[i]; returns its length (0: invalid).
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Captured output cut at the limit may end inside a character: drop that
// partial character so that the rest still decodes.
std::string_view withoutPartialTail(std::string_view s, bool truncated) {
  if (!truncated) return s;
  std::size_t i = s.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return s;
  char32_t cp;
  if (utf8Sequence(s, i - 1, cp) == 0) return s.substr(0, i - 1);
  return s;
}

std::string startErrorText(int err) { return std::strerror(err); }

Process::Result resultOf(const detail::Child::Outcome& o, const std::filesystem::path& exe) {
  if (o.outTruncated || o.errTruncated)
    detail::logTagged(spdlog::level::warn, kFile, "runAndWaitUntilExitAndReturnOutput",
              "Output of " + exe.string() + " exceeded the capture limit; the rest was dropped");
  if (o.timedOut)
    detail::logTagged(spdlog::level::err, kFile, "runAndWaitUntilExitAndReturnOutput",
              "Process " + exe.string() + " did not finish in time and was killed");
  const std::string out = trimmedUTF8OrEmpty(withoutPartialTail(o.out, o.outTruncated));
  int status;
  if (!o.reaped) status = SIGKILL;
  else if (WIFEXITED(o.waitStatus)) status = WEXITSTATUS(o.waitStatus);
  else status = WTERMSIG(o.waitStatus);
  if (o.reaped && WIFEXITED(o.waitStatus) && status == 0) return out;
  std::string err = trimmedUTF8OrEmpty(withoutPartialTail(o.err, o.errTruncated));
  if (err.empty()) err = "Termination status is not 0.";
  return ProcessError(kCocoaErrorDomain, status, std::move(err));
}

// now + timeout, saturating instead of overflowing for huge or negative values.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
}

struct Spawned {
  detail::Child child;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

std::string trimmedUTF8OrEmpty(std::string_view s) {
  // Validate the whole text first; then find the first and last characters
  // that are not white space.
  std::size_t first = std::string_view::npos, endOfLast = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = utf8Sequence(s, i, cp);
    if (len == 0) return {};
    if (!isWhitespaceOrNewline(cp)) {
      if (first == std::string_view::npos) first = i;
      endOfLast = i + len;
    }
    i += len;
  }
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, endOfLast - first));
}

void Process::executeProcess(const std::string& path, const std::vector<std::string>& arguments,
                             const std::filesystem::path& writingOutputTo, bool shouldAppend,
                             std::function<void(bool)> completion, std::chrono::milliseconds timeout) {
  auto fail = [&](const std::string& description) {
    detail::logTagged(spdlog::level::err, kFile, "executeProcess(_:arguments:writingOutputTo:shouldAppend:completion:)",
                      "ERROR executeProcess(writingOutputTo:): Failed to execute " + path + ": " + description + ".");
    if (completion) completion(false);
  };
  const int fd = open(writingOutputTo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  if (shouldAppend) lseek(fd, 0, SEEK_END);
  else if (ftruncate(fd, 0) != 0) lseek(fd, 0, SEEK_SET);

  auto spawned = std::make_shared<Spawned>();
  const int rc = spawned->child.spawn(path, arguments, detail::Redirect::toFd(fd), detail::Redirect::inherit());
  close(fd);  // the child holds its own copy
  if (rc != 0) return fail(startErrorText(rc));
  spawned->deadline = deadlineAfter(timeout);
  std::thread([spawned, path, completion = std::move(completion)] {
    const auto o = spawned->child.supervise(spawned->deadline, 0);
    int status = SIGKILL;
    if (o.reaped) status = WIFEXITED(o.waitStatus) ? WEXITSTATUS(o.waitStatus) : WTERMSIG(o.waitStatus);
    const bool ok = o.reaped && WIFEXITED(o.waitStatus) && status == 0;
    if (!ok) {
      if (o.timedOut)
        detail::logTagged(spdlog::level::err, kFile, "executeProcess(_:arguments:writingOutputTo:shouldAppend:completion:)",
                          "Process " + path + " did not finish in time and was killed");
      detail::logTagged(spdlog::level::err, kFile, "executeProcess(_:arguments:writingOutputTo:shouldAppend:completion:)",
                        "ERROR executeProcess(writingOutputTo:): Process " + path + " terminated with " +
                            std::to_string(status) + " code, failing request.");
    }
    if (completion) completion(ok);
  }).detach();
}

std::string Process::runAndWaitUntilExitAndReturnOutput() const {
  detail::Child child;
  if (const int rc = child.spawn(executableURL, arguments, detail::Redirect::toPipe(), detail::Redirect::toPipe()))
    throw ProcessError(kPOSIXErrorDomain, rc, startErrorText(rc));
  const auto o = child.supervise(deadlineAfter(timeout), outputLimitBytes);
  auto r = resultOf(o, executableURL);
  if (auto* e = std::get_if<ProcessError>(&r)) throw *e;
  return std::get<std::string>(std::move(r));
}

void Process::runWithCompletionHandler(std::function<void(Result)> completion) const {
  auto spawned = std::make_shared<Spawned>();
  if (const int rc =
          spawned->child.spawn(executableURL, arguments, detail::Redirect::toPipe(), detail::Redirect::toPipe())) {
    if (completion) completion(ProcessError(kPOSIXErrorDomain, rc, startErrorText(rc)));
    return;
  }
  spawned->deadline = deadlineAfter(timeout);
  std::thread([spawned, exe = executableURL, limit = outputLimitBytes, completion = std::move(completion)] {
    auto r = resultOf(spawned->child.supervise(spawned->deadline, limit), exe);
    if (completion) completion(std::move(r));
  }).detach();
}

std::variant<Process::Termination, ProcessError> Process::runToExit(const std::filesystem::path& path,
                                                                    const std::vector<std::string>& arguments,
                                                                    int standardOutputFd, int standardErrorFd,
                                                                    std::chrono::milliseconds timeout) {
  detail::Child child;
  if (const int rc = child.spawn(path, arguments, detail::Redirect::toFd(standardOutputFd),
                                 detail::Redirect::toFd(standardErrorFd)))
    return ProcessError(kPOSIXErrorDomain, rc, startErrorText(rc));
  const auto o = child.supervise(deadlineAfter(timeout), 0);
  Termination t;
  t.pid = child.pid();
  t.timedOut = o.timedOut;
  if (!o.reaped) {
    t.signaled = true;
    t.status = SIGKILL;
  } else if (WIFEXITED(o.waitStatus)) {
    t.status = WEXITSTATUS(o.waitStatus);
  } else {
    t.signaled = true;
    t.status = WTERMSIG(o.waitStatus);
  }
  return t;
}

}  // namespace zavo
