#include "SharedFiles/FileLogInitializer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zavo/paths/paths.hpp"

#include <spdlog/sinks/dist_sink.h>

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogFolderMode = 0750;
constexpr std::size_t kStampLength = 23;  // yyyy-MM-dd--HH-mm-ss-SSS

std::string fileStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d--%02d-%02d-%02d-%03d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseStamp(std::string_view s) {
  if (s.size() < kStampLength) return std::nullopt;
  tm parts{};
  int ms = 0;
  if (std::sscanf(std::string(s.substr(0, kStampLength)).c_str(), "%4d-%2d-%2d--%2d-%2d-%2d-%3d", &parts.tm_year,
                  &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7)
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const time_t secs = timegm(&parts);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

std::optional<gid_t> productGroup() {
  static const std::optional<gid_t> gid = []() -> std::optional<gid_t> {
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r("zavo", &g, buf.data(), buf.size(), &found) == 0 && found) return found->gr_gid;
    return std::nullopt;
  }();
  return gid;
}

// Creates `dir` and the folders above it that are missing; a failure is
// left to the file open that follows.
void createFolder(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kLogFolderMode) != 0 && errno != EEXIST) return;
  }
}

std::string programName() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  return name.empty() ? std::string("zavo") : name;
}

}  // namespace

RollingLogFileSink::RollingLogFileSink(fs::path folder, std::string processName, RollingLogFileOptions options)
    : folder_(std::move(folder)), processName_(std::move(processName)), options_(std::move(options)) {
  set_level(spdlog::level::trace);
}

RollingLogFileSink::~RollingLogFileSink() { closeFile(); }

std::chrono::system_clock::time_point RollingLogFileSink::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

fs::path RollingLogFileSink::currentFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

std::vector<fs::path> RollingLogFileSink::logFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listFiles();
}

std::vector<fs::path> RollingLogFileSink::listFiles() const {
  std::vector<fs::path> files;
  std::error_code ec;
  const std::string prefix = processName_ + ".";
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0)
      continue;
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void RollingLogFileSink::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RollingLogFileSink::openFile() {
  const auto t = now();
  // Carry on with the newest file when it has room and is young enough.
  if (path_.empty()) {
    auto files = listFiles();
    if (!files.empty()) {
      const fs::path& last = files.back();
      const std::string name = last.filename().string();
      auto created = parseStamp(std::string_view(name).substr(processName_.size() + 1));
      const int fd = ::open(last.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      const bool young = created && (options_.rollingFrequency <= 0 ||
                                     t - *created < std::chrono::duration<double>(options_.rollingFrequency));
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && young &&
          (options_.maximumFileSize == 0 || static_cast<uint64_t>(st.st_size) < options_.maximumFileSize)) {
        // A file left by an older build may be wider open than the files made now.
        if ((st.st_mode & 07777) != kLogFileMode) (void)::fchmod(fd, kLogFileMode);
        fd_ = fd;
        path_ = last;
        size_ = static_cast<uint64_t>(st.st_size);
        opened_ = *created;
        return true;
      }
      if (fd >= 0) ::close(fd);
    }
  }
  createFolder(folder_);
  const std::string base = processName_ + "." + fileStamp(t);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = base + (attempt ? "_" + std::to_string(attempt) : std::string()) + ".log";
    const fs::path path = folder_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // The umask may have taken bits away; never more than 0640.
    (void)::fchmod(fd, kLogFileMode);
    if (auto gid = productGroup()) (void)::fchown(fd, static_cast<uid_t>(-1), *gid);
    fd_ = fd;
    path_ = path;
    size_ = 0;
    opened_ = t;
    enforceLimits();
    return true;
  }
  return false;
}

void RollingLogFileSink::enforceLimits() {
  auto files = listFiles();
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto s = fs::file_size(f, ec);
    sizes.push_back(ec ? 0 : s);
    total += sizes.back();
  }
  std::size_t count = files.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool overCount = options_.maximumNumberOfLogFiles && count > options_.maximumNumberOfLogFiles;
    const bool overQuota = options_.logFilesDiskQuota && total > options_.logFilesDiskQuota;
    if (!overCount && !overQuota) break;
    if (files[i] == path_) continue;
    std::error_code ec;
    if (fs::remove(files[i], ec)) {
      --count;
      total -= sizes[i];
    }
  }
}

void RollingLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fd_ >= 0 && options_.rollingFrequency > 0 &&
      now() - opened_ >= std::chrono::duration<double>(options_.rollingFrequency))
    closeFile();
  if (fd_ < 0 && !openFile()) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  if (options_.maximumFileSize && size_ >= options_.maximumFileSize) closeFile();
}

void RollingLogFileSink::flush_() {
  if (fd_ >= 0) ::fdatasync(fd_);
}

namespace FileLogInitializer {

std::optional<fs::path> containerDirectory(const std::string& appGroupIdentifier) {
  if (appGroupIdentifier != paths::kAppGroupIdentifier) return std::nullopt;
  return paths::groupContainerDir();
}

fs::path defaultLogDirectory() {
  if (::geteuid() == 0) return paths::logDir();
  return paths::userDataDir() / "Logs";
}

std::shared_ptr<RollingLogFileSink> makeFileLogger(const Parameters& p) {
  fs::path folder = defaultLogDirectory();
  if (p.location.kind == LogLocation::Kind::sharedContainer) {
    if (auto container = containerDirectory(p.location.appGroupIdentifier)) folder = *container / p.location.folder;
  }
  createFolder(folder);
  RollingLogFileOptions options;
  options.rollingFrequency = p.rollingFrequency;
  options.maximumFileSize = p.maximumFileSize;
  options.logFilesDiskQuota = p.logFilesDiskQuota;
  options.maximumNumberOfLogFiles = p.maximumNumberOfLogFiles;
  options.now = p.now;
  auto sink = std::make_shared<RollingLogFileSink>(folder, p.processName.empty() ? programName() : p.processName,
                                                   std::move(options));
  sink->set_formatter(p.formatter ? p.formatter->clone() : std::make_unique<ZVLogFormatter>());
  return sink;
}

// spdlog cannot replace the default logger while other threads log through
// it (they hold its raw pointer), so a sink joins the default logger's
// distributing sink when it has one. Only a logger without one is replaced, by
// one whose sinks sit behind a distributing sink, so that later additions need
// no replacement; programs that log from several threads start with one.
void addToDefaultLogger(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto previous = spdlog::default_logger();
  if (previous) {
    for (const auto& s : previous->sinks()) {
      if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s)) {
        dist->add_sink(sink);
        previous->set_level(spdlog::level::trace);
        previous->flush_on(spdlog::level::err);
        return;
      }
    }
  }
  auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  if (previous)
    for (const auto& s : previous->sinks()) dist->add_sink(s);
  dist->add_sink(sink);
  auto logger = std::make_shared<spdlog::logger>(previous ? previous->name() : std::string(), dist);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::err);
  spdlog::set_default_logger(logger);
}

}  // namespace FileLogInitializer
}  // namespace zavo
