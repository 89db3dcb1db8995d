#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "line_splitter.hpp"
#include "zavo/oslog/log_store.hpp"
#include "zavo/oslog/parsers.hpp"
#include "zavo/paths/paths.hpp"

namespace zavo::oslog {
namespace {

namespace fs = std::filesystem;

// Text a file scan keeps in memory before it stops reading.
constexpr std::size_t kMaxCollectedBytes = 256u << 20;

bool isLogFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  const auto pos = name.find(".log");
  return pos != std::string_view::npos && (pos + 4 == name.size() || name[pos + 4] == '.');
}

struct FileScan {
  const Query& query;
  const TimeZone& zone;
  std::string process;
  ScanResult& result;
  std::vector<LogEntry>& entries;
  std::size_t& bytes;
  bool lastKept = false;  // whether the entry that continuation lines extend was kept
  bool anyEntry = false;

  void line(std::string_view text, bool tooLong) {
    if (tooLong) {
      ++result.unreadable;
      return;
    }
    if (text.empty() || (text.size() == 1 && text[0] == '\r')) return;
    auto e = parseProductLogLine(text, process, zone);
    if (!e) {
      // A line without a time stamp continues the message of the entry before it.
      if (!anyEntry) {
        ++result.unreadable;
      } else if (lastKept && entries.back().message.size() + text.size() < kMaxMessageBytes) {
        entries.back().message.push_back('\n');
        entries.back().message.append(text);
        bytes += text.size() + 1;
      }
      return;
    }
    anyEntry = true;
    lastKept = e->date >= query.start && e->date <= query.end;
    if (!lastKept) return;
    bytes += e->message.size() + e->process.size() + e->sender.size() + sizeof(LogEntry);
    entries.push_back(std::move(*e));
  }
};

}  // namespace

std::vector<LogFileStore::Directory> LogFileStore::defaultDirectories() {
  const fs::path group = paths::groupContainerDir();
  return {{group / "AppLogs", "ZavoClient"},
          {group / "AppExtensionLogs", "TunnelExtension"},
          {group / "DNSExtensionLogs", "DnsRelayExtension"},
          {paths::logDir(), ""}};
}

ScanResult LogFileStore::scan(const Query& query, const EntrySink& sink) {
  ScanResult result;
  std::vector<LogEntry> entries;
  std::size_t bytes = 0;
  const int64_t startSecond = std::chrono::floor<std::chrono::seconds>(query.start).time_since_epoch().count();
  std::size_t readableDirs = 0;

  for (const auto& dir : directories_) {
    if (result.deadlineReached || result.limitReached) break;
    const int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      if (errno != ENOENT) result.error = dir.path.string() + ": " + std::strerror(errno);
      continue;
    }
    ++readableDirs;
    std::vector<std::string> names;
    if (const int lfd = dup(dfd); lfd >= 0) {
      if (DIR* d = fdopendir(lfd)) {
        while (const dirent* de = readdir(d))
          if (isLogFileName(de->d_name)) names.emplace_back(de->d_name);
        closedir(d);
      } else {
        close(lfd);
      }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (std::chrono::steady_clock::now() >= query.deadline) {
        result.deadlineReached = true;
        break;
      }
      struct stat st {};
      if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      // A file last written before the window cannot hold entries of it.
      if (st.st_mtim.tv_sec < startSecond) continue;
      const int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        continue;
      }
      FileScan scan{query, nativeZone_, dir.process.empty() ? name.substr(0, name.find('.')) : dir.process,
                    result, entries, bytes};
      detail::LineSplitter lines(kMaxLineBytes);
      auto onLine = [&](std::string_view l, bool tooLong) { scan.line(l, tooLong); };
      char chunk[64 * 1024];
      for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(chunk, static_cast<size_t>(n)), onLine);
        if (bytes > kMaxCollectedBytes) {
          result.limitReached = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= query.deadline) {
          result.deadlineReached = true;
          break;
        }
      }
      if (!result.limitReached && !result.deadlineReached) lines.finish(onLine);
      close(fd);
      if (result.limitReached || result.deadlineReached) break;
    }
    close(dfd);
  }
  if (readableDirs == 0 && !result.error.empty()) result.failed = true;

  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.date < b.date; });
  for (const auto& e : entries) {
    if (std::chrono::steady_clock::now() >= query.deadline) {
      result.deadlineReached = true;
      break;
    }
    ++result.delivered;
    if (!sink(e)) {
      result.stoppedBySink = true;
      break;
    }
  }
  return result;
}

bool journalAvailable(const std::vector<std::filesystem::path>& journalDirectories) {
  auto hasJournal = [](const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".journal" || it->path().string().ends_with(".journal~")) return true;
    return false;
  };
  for (const auto& dir : journalDirectories) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (hasJournal(dir)) return true;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && hasJournal(it->path())) return true;
  }
  return false;
}

std::unique_ptr<LogStore> openSystemLogStore() {
  JournalStore::Options options;
  std::error_code ec;
  if (journalAvailable() && fs::exists(options.journalctl, ec)) return std::make_unique<JournalStore>(options);
  return std::make_unique<LogFileStore>(LogFileStore::defaultDirectories(), TimeZone::current());
}

}  // namespace zavo::oslog
