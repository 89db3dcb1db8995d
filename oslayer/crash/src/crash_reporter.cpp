#include "zavo/crash/crash_reporter.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <zavo/paths/paths.hpp>

namespace zavo::crash {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxField = 256;
constexpr std::size_t kMaxKeys = 32;
constexpr std::size_t kBlockSize = 16384;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Rendered text the handler writes as it is; two so that a writer never
// changes the one the handler may be reading.
struct Block {
  char text[kBlockSize];
  std::size_t length = 0;
};
Block gBlocks[2];
std::atomic<Block*> gActive{nullptr};
char gDirectory[4096];
char gProcess[kMaxField + 1];
std::atomic<bool> gInstalled{false};
std::atomic<int> gHandling{0};

std::mutex gMutex;  // the state below, and rendering
Options gOptions;
std::map<std::string, std::string> gKeys;
fs::path gRunMarker;
bool gPreviousRunCrashed = false;
std::string gUser;

std::string clean(std::string_view s) {
  std::string out(s.substr(0, kMaxField));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

void render() {
  std::string text;
  text += "process: " + gOptions.processName + "\n";
  text += "version: " + gOptions.version + "\n";
  for (const auto& [k, v] : gKeys) text += "custom key " + k + ": " + v + "\n";
  if (!gUser.empty()) text += "user: " + gUser + "\n";
  Block* next = gActive.load() == &gBlocks[0] ? &gBlocks[1] : &gBlocks[0];
  next->length = std::min(text.size(), kBlockSize);
  std::memcpy(next->text, text.data(), next->length);
  gActive.store(next);
}

// ---- async-signal-safe helpers ----

void put(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }

// Decimal or hexadecimal text of `v` into `buf` (at least 24 bytes).
const char* number(unsigned long long v, char* buf, unsigned base) {
  char* p = buf + 23;
  *p = '\0';
  do {
    const unsigned d = static_cast<unsigned>(v % base);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v != 0);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  return p;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

void handler(int sig, siginfo_t* info, void*) {
  // A fault inside the handler (or a second thread crashing) just ends.
  if (gHandling.fetch_add(1) == 0) {
    char num[24], num2[24], num3[24];
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char path[4096 + 512];
    std::size_t len = 0;
    auto append = [&](const char* s) {
      const std::size_t n = std::strlen(s);
      if (len + n < sizeof path) {
        std::memcpy(path + len, s, n);
        len += n;
      }
    };
    append(gDirectory);
    append("/");
    append(gProcess);
    append("-");
    append(number(static_cast<unsigned long long>(::getpid()), num, 10));
    append("-");
    append(number(static_cast<unsigned long long>(now.tv_sec), num2, 10));
    append(".crash");
    path[len] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      put(fd, "crash report\n");
      put(fd, "signal: ");
      put(fd, number(static_cast<unsigned long long>(sig), num, 10));
      put(fd, " (");
      put(fd, signalName(sig));
      put(fd, ")\nfault address: ");
      put(fd, number(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), num, 16));
      put(fd, "\npid: ");
      put(fd, number(static_cast<unsigned long long>(::getpid()), num2, 10));
      put(fd, "\ntime: ");
      put(fd, number(static_cast<unsigned long long>(now.tv_sec), num3, 10));
      put(fd, "\n");
      if (const Block* b = gActive.load()) put(fd, b->text, b->length);
      put(fd, "backtrace:\n");
      void* frames[64];
      const int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, fd);
      ::fsync(fd);
      ::close(fd);
    }
  }
  // Let the signal do what it would have done without us.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

void CrashReporter::install(const Options& options) {
  std::lock_guard lk(gMutex);
  gOptions = options;
  if (gOptions.processName.empty()) {
    std::error_code ec;
    gOptions.processName = fs::read_symlink("/proc/self/exe", ec).filename().string();
    if (gOptions.processName.empty()) gOptions.processName = "process";
  }
  gOptions.processName = clean(gOptions.processName);
  for (char& c : gOptions.processName)
    if (c == '/') c = '_';
  gOptions.version = clean(gOptions.version);
  std::error_code ec;
  fs::create_directories(options.directory, ec);
  if (ec) throw std::system_error(ec, "crash report folder " + options.directory.string());
  ::chmod(options.directory.c_str(), 0700);
  const std::string dir = options.directory.string();
  if (dir.size() >= sizeof gDirectory) throw std::system_error(ENAMETOOLONG, std::generic_category(), dir);
  std::memcpy(gDirectory, dir.c_str(), dir.size() + 1);
  std::memcpy(gProcess, gOptions.processName.c_str(), gOptions.processName.size() + 1);
  render();

  // The run marker: present at install when the previous run did not end
  // through markOrderlyExit().
  {
    const fs::path dir = paths::runDir() / "crash";
    std::error_code mec;
    fs::create_directories(dir, mec);
    if (!mec) {
      ::chmod(dir.c_str(), 0700);
      const fs::path marker = dir / (gOptions.processName + ".running");
      if (marker != gRunMarker) {
        gPreviousRunCrashed = fs::exists(marker, mec);
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
        gRunMarker = marker;
      }
    }
  }

  if (!gInstalled.exchange(true)) {
    // Loads what backtrace() needs now rather than inside the handler.
    void* warm[4];
    (void)::backtrace(warm, 4);
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  }
}

bool CrashReporter::installed() { return gInstalled.load(); }

bool CrashReporter::didCrashDuringPreviousLaunch() {
  std::lock_guard lk(gMutex);
  return gPreviousRunCrashed;
}

void CrashReporter::markOrderlyExit() {
  std::lock_guard lk(gMutex);
  if (gRunMarker.empty()) return;
  std::error_code ec;
  fs::remove(gRunMarker, ec);
}

void CrashReporter::setCustomValue(std::string_view value, std::string_view key) {
  std::lock_guard lk(gMutex);
  const std::string k = clean(key);
  if (k.empty()) return;
  if (value.empty()) {
    gKeys.erase(k);
  } else if (gKeys.size() < kMaxKeys || gKeys.contains(k)) {
    gKeys[k] = clean(value);
  }
  render();
}

void CrashReporter::setUserID(std::string_view userId) {
  std::lock_guard lk(gMutex);
  gUser = clean(userId);
  render();
}

std::optional<std::string> CrashReporter::customValue(std::string_view key) {
  std::lock_guard lk(gMutex);
  auto it = gKeys.find(clean(key));
  if (it == gKeys.end()) return std::nullopt;
  return it->second;
}

std::string CrashReporter::userID() {
  std::lock_guard lk(gMutex);
  return gUser;
}

}  // namespace zavo::crash
