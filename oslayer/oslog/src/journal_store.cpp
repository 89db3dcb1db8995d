#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "child.hpp"
#include "line_splitter.hpp"
#include "zavo/oslog/log_store.hpp"
#include "zavo/oslog/parsers.hpp"

namespace zavo::oslog {
namespace {

int64_t floorSeconds(Date d) {
  return std::chrono::floor<std::chrono::seconds>(d).time_since_epoch().count();
}
int64_t ceilSeconds(Date d) {
  return std::chrono::ceil<std::chrono::seconds>(d).time_since_epoch().count();
}

}  // namespace

std::vector<std::string> JournalStore::windowArguments(const Query& query) {
  return {"-o", "json", "--all", "--no-pager", "-q",
          "--since=@" + std::to_string(floorSeconds(query.start)),
          "--until=@" + std::to_string(ceilSeconds(query.end))};
}

ScanResult JournalStore::scan(const Query& query, const EntrySink& sink) {
  ScanResult result;
  std::vector<std::string> args = options_.extraArguments;
  for (auto& a : windowArguments(query)) args.push_back(std::move(a));
  std::string error;
  auto child = detail::ReaderChild::spawn(options_.journalctl, args, error);
  if (!child) {
    result.failed = true;
    result.error = error;
    return result;
  }

  bool stop = false;
  detail::LineSplitter lines(kMaxLineBytes);
  auto onLine = [&](std::string_view line, bool tooLong) {
    if (stop) return;
    if (tooLong) {
      ++result.unreadable;
      return;
    }
    if (line.empty()) return;
    auto e = parseJournalJsonLine(line);
    if (!e) {
      ++result.unreadable;
      return;
    }
    if (e->date < query.start || e->date > query.end) return;
    ++result.delivered;
    if (!sink(*e)) {
      result.stoppedBySink = true;
      stop = true;
    }
  };

  char chunk[64 * 1024];
  bool eof = false;
  while (!stop) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= query.deadline) {
      result.deadlineReached = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(query.deadline - now).count();
    pollfd p{child->outputFd(), POLLIN, 0};
    const int pr = poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    if (pr < 0 && errno != EINTR) {
      result.failed = true;
      result.error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (pr <= 0) continue;
    const ssize_t n = read(child->outputFd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result.failed = true;
      result.error = std::string("read: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    lines.feed(std::string_view(chunk, static_cast<size_t>(n)), onLine);
  }
  if (eof) lines.finish(onLine);

  if (!eof) {
    child->kill();
    return result;
  }
  const auto status = child->waitUntil(std::min(query.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  if (!status) {
    child->kill();
    result.deadlineReached = std::chrono::steady_clock::now() >= query.deadline;
  } else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) && result.delivered == 0 && !result.stoppedBySink) {
    result.failed = true;
    result.error = WIFEXITED(*status) ? "journalctl exited with status " + std::to_string(WEXITSTATUS(*status))
                                      : "journalctl killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return result;
}

}  // namespace zavo::oslog
