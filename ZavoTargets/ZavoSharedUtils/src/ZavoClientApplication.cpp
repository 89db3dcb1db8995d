#include "ZavoSharedUtils/ZavoClientApplication.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zavo/dispatch/semaphore.hpp>
#include <zavo/paths/paths.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>

#include "SourceTaggedLog.hpp"
#include "ZavoSharedUtils/Process.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "ZavoSharedUtils/ZavoClientApplication";
constexpr std::string_view kDeletedSuffix = " (deleted)";

void log(spdlog::level::level_enum level, const char* function, const std::string& message) {
  detail::logTagged(level, kFile, function, message);
}

std::string prefix(const std::string& requestID) { return "ZavoClientApplication: request=" + requestID; }

const char* flag(bool b) { return b ? "1" : "0"; }

// A random (version 4) UUID, upper case.
std::string makeRequestID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::optional<pid_t> parsePid(const char* name) {
  if (!*name) return std::nullopt;
  long v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 100'000'000) return std::nullopt;
    v = v * 10 + (*p - '0');
  }
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

// The real uid from /proc/<pid>/status ("Uid:\treal\teffective\t...").
std::optional<uid_t> realUid(const fs::path& statusFile) {
  std::ifstream in(statusFile);
  std::string line;
  for (int n = 0; n < 64 && std::getline(in, line); ++n) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long v = 0;
    if (std::sscanf(line.c_str() + 4, "%lu", &v) != 1 || v > 0xfffffffeUL) return std::nullopt;
    return static_cast<uid_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> readLink(const fs::path& link) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// NUL-separated KEY=VALUE pairs of /proc/<pid>/environ (first 64 KiB).
std::vector<std::string> readEnviron(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  std::string data(64 * 1024, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return out;
}

bool isSocket(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() {
    if (fd_ >= 0) ::close(fd_);
  }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Runs a command to its end or its time-out; its output goes nowhere (a root
// caller's descriptors must not reach a user's program).
std::variant<Process::Termination, ProcessError> runCommand(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds timeout) {
  DevNull sink;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  return Process::runToExit(argv.front(), args, sink.fd(), sink.fd(), timeout);
}

std::string joinForLog(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

ClientLauncher::ClientLauncher(ClientLaunchEnvironment environment)
    : env_(std::move(environment)), queue_(dispatch::Queue::serial(std::string(kQueueLabel))) {
  if (!env_.effectiveUID) env_.effectiveUID = [] { return geteuid(); };
  if (!env_.consoleUser) env_.consoleUser = [] { return sysconfig::copyConsoleUser(); };
  if (!env_.systemdRunning) env_.systemdRunning = [] {
    std::error_code ec;
    return fs::is_directory(paths::root() / "run/systemd/system", ec);
  };
  if (!env_.runtimeDirectory)
    env_.runtimeDirectory = [](uid_t uid) { return paths::root() / "run/user" / std::to_string(uid); };
  if (!env_.installedProgram) env_.installedProgram = [] { return ZavoClientApplication::installedApplicationURL(); };
}

ClientLauncher::~ClientLauncher() {
  // Runs what is queued (each step bounded by its time-out) before the
  // environment goes.
  queue_.reset();
}

fs::path ClientLauncher::installedProgram() const { return env_.installedProgram(); }

bool ClientLauncher::waitUntilIdle(std::chrono::milliseconds timeout) const {
  dispatch::Semaphore done;
  queue_->async([done]() mutable { done.signal(); });
  return done.wait(timeout);
}

void ClientLauncher::open(const OpenConfiguration& configuration, std::string_view file, std::string_view function) {
  const std::string requestID = makeRequestID();
  const uid_t euid = env_.effectiveUID();
  log(spdlog::level::debug, "open(with:file:function:)",
      prefix(requestID) + ", source=" + std::string(file) + ":" + std::string(function) +
          ", callerPID=" + std::to_string(getpid()) + ", euid=" + std::to_string(euid) +
          ", activates=" + flag(configuration.activates) +
          ", createsNewInstance=" + flag(configuration.createsNewApplicationInstance) +
          ", mainThread=" + flag(dispatch::Queue::main()->isCurrent()));
  if (euid != 0) {
    queue_->async([this, configuration, requestID] { openInOwnSession(configuration, requestID); });
    return;
  }
  // Only the flag travels on the root route.
  const bool activates = configuration.activates;
  queue_->async([this, activates, requestID] { openViaConsoleUserSession(activates, requestID); });
}

std::optional<std::vector<pid_t>> ClientLauncher::clientProcesses(uid_t uid) const {
  DIR* dir = opendir(env_.procRoot.c_str());
  if (!dir) return std::nullopt;
  std::vector<pid_t> found;
  while (dirent* e = readdir(dir)) {
    const auto pid = parsePid(e->d_name);
    if (!pid) continue;
    const fs::path proc = env_.procRoot / e->d_name;
    const auto owner = realUid(proc / "status");
    if (!owner || *owner != uid) continue;
    auto exe = readLink(proc / "exe");
    if (!exe) continue;  // gone, or a kernel thread
    // A program replaced on disk (an upgrade) while it runs is still the client.
    if (exe->size() > kDeletedSuffix.size() && exe->ends_with(kDeletedSuffix))
      exe->resize(exe->size() - kDeletedSuffix.size());
    if (fs::path(*exe).filename() != ZavoClientApplication::kExecutableName) continue;
    found.push_back(*pid);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

ConsoleUserClientState ClientLauncher::consoleUserClientState(uid_t uid) const {
  const auto pids = clientProcesses(uid);
  if (!pids) return ConsoleUserClientState::unavailable();
  if (pids->empty()) return ConsoleUserClientState::notRunning();
  return ConsoleUserClientState::running(pids->front());
}

std::vector<std::string> ClientLauncher::sessionVariables(uid_t uid) const {
  std::vector<std::string> vars;
  const fs::path runtime = env_.runtimeDirectory(uid);
  struct stat st{};
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    vars.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    if (isSocket(runtime / "bus")) vars.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string());
  }
  // The display of the user's graphical session, from the first of the
  // user's processes that has one. Only plain values pass.
  static const std::regex display(R"(DISPLAY=[A-Za-z0-9._-]*:[0-9]{1,4}(\.[0-9]{1,3})?)");
  static const std::regex wayland(R"(WAYLAND_DISPLAY=[A-Za-z0-9._-]{1,64})");
  if (DIR* dir = opendir(env_.procRoot.c_str())) {
    std::vector<pid_t> pids;
    while (dirent* e = readdir(dir))
      if (auto pid = parsePid(e->d_name)) pids.push_back(*pid);
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
      const fs::path proc = env_.procRoot / std::to_string(pid);
      const auto owner = realUid(proc / "status");
      if (!owner || *owner != uid) continue;
      std::vector<std::string> found;
      for (const auto& kv : readEnviron(proc / "environ"))
        if (std::regex_match(kv, display) || std::regex_match(kv, wayland)) found.push_back(kv);
      if (found.empty()) continue;
      std::sort(found.begin(), found.end());
      vars.insert(vars.end(), found.begin(), found.end());
      break;
    }
  }
  return vars;
}

std::vector<std::string> ClientLauncher::consoleSessionCommand(const sysconfig::ConsoleUser& user,
                                                               bool activates) const {
  std::vector<std::string> argv;
  if (env_.systemdRunning()) {
    // The user's own service manager starts it, with the session's environment.
    argv = {env_.systemdRun.string(), "--user", "--machine=" + user.name + "@", "--collect", "--quiet", "--"};
  } else {
    argv = {env_.setpriv.string(),
            "--reuid=" + std::to_string(user.uid),
            "--regid=" + std::to_string(user.gid),
            "--init-groups",
            "--reset-env",
            "--",
            env_.setsid.string(),
            "--fork",
            env_.env.string()};
    const auto vars = sessionVariables(user.uid);
    argv.insert(argv.end(), vars.begin(), vars.end());
  }
  argv.push_back(installedProgram().string());
  if (!activates) argv.emplace_back(ZavoClientApplication::kBackgroundArgument);
  return argv;
}

std::vector<std::string> ClientLauncher::ownSessionCommand(bool activates) const {
  std::vector<std::string> argv{env_.setsid.string(), "--fork", installedProgram().string()};
  if (!activates) argv.emplace_back(ZavoClientApplication::kBackgroundArgument);
  return argv;
}

void ClientLauncher::openInOwnSession(const OpenConfiguration& configuration, const std::string& requestID) {
  const char* fn = "openOnMain(with:requestID:)";
  const uid_t uid = env_.effectiveUID();
  const auto pids = clientProcesses(uid);
  const std::vector<pid_t> visible = pids.value_or(std::vector<pid_t>{});
  for (pid_t pid : visible) {
    std::optional<fs::path> exe;
    if (auto link = readLink(env_.procRoot / std::to_string(pid) / "exe")) exe = fs::path(*link);
    log(spdlog::level::debug, "runningApplication(requestID:)",
        prefix(requestID) + ", candidatePID=" + std::to_string(pid) +
            ", location=" + ZavoClientApplication::locationDescription(exe));
  }
  const pid_t selected = visible.empty() ? 0 : visible.front();
  log(spdlog::level::debug, "runningApplication(requestID:)",
      prefix(requestID) + ", visibleInstanceCount=" + std::to_string(visible.size()) +
          ", selectedPID=" + std::to_string(selected));

  if (selected != 0 && !configuration.activates) {
    log(spdlog::level::info, fn,
        prefix(requestID) + ", app is already running, skipping background reopen. pid: " + std::to_string(selected));
    return;
  }
  const fs::path program = installedProgram();
  if (selected != 0) {
    log(spdlog::level::info, "reopenRunningApplication(_:configuration:requestID:)",
        prefix(requestID) + ", reopening running app. pid: " + std::to_string(selected) +
            ", location=" + ZavoClientApplication::locationDescription(program));
  } else {
    log(spdlog::level::info, "applicationURLToOpen()",
        "ZavoClientApplication: selected installed app URL: " + program.string());
    log(spdlog::level::info, fn,
        prefix(requestID) + ", no running app found, opening location=" +
            ZavoClientApplication::locationDescription(program));
  }
  const auto argv = ownSessionCommand(configuration.activates);
  const auto result = runCommand(argv, env_.launchTimeout);
  const char* resultFn = "logOpenResult(app:error:requestID:)";
  if (const auto* error = std::get_if<ProcessError>(&result)) {
    log(spdlog::level::warn, resultFn,
        prefix(requestID) + ", open failed, errorDomain=" + error->domain + ", errorCode=" + std::to_string(error->code));
    return;
  }
  const auto& t = std::get<Process::Termination>(result);
  if (t.timedOut) {
    log(spdlog::level::err, resultFn,
        prefix(requestID) + ", open did not finish within " + std::to_string(env_.launchTimeout.count()) +
            " ms and was killed, launcherPID=" + std::to_string(t.pid));
  } else if (t.signaled || t.status != 0) {
    log(spdlog::level::warn, resultFn,
        prefix(requestID) + ", open failed with status " + std::to_string(t.status) + ", launcherPID=" +
            std::to_string(t.pid));
  } else {
    log(spdlog::level::info, resultFn,
        prefix(requestID) + ", open completed, launcherPID=" + std::to_string(t.pid) +
            ", location=" + ZavoClientApplication::locationDescription(program));
  }
}

std::optional<sysconfig::ConsoleUser> ClientLauncher::consoleUserUID(const std::string& requestID) const {
  auto user = env_.consoleUser();
  // A greeter's session is not a console user (logind classes other than
  // "user" are skipped); root and a uid without an account are refused.
  if (!user || user->uid == 0 || user->name.empty()) {
    log(spdlog::level::info, "consoleUserUID(requestID:)",
        prefix(requestID) + ", no active console user session, skipping root launch request");
    return std::nullopt;
  }
  return user;
}

void ClientLauncher::openViaConsoleUserSession(bool activates, const std::string& requestID) {
  const char* fn = "openViaConsoleUserSession(activates:requestID:)";
  const auto user = consoleUserUID(requestID);
  if (!user) return;
  const auto state = consoleUserClientState(user->uid);
  const std::string uid = std::to_string(user->uid);
  switch (state.kind) {
    case ConsoleUserClientState::Kind::notRunning:
      break;
    case ConsoleUserClientState::Kind::unavailable:
      log(spdlog::level::warn, fn,
          prefix(requestID) + ", unable to check running apps for console UID " + uid + ", attempting open defensively");
      break;
    case ConsoleUserClientState::Kind::running:
      if (!activates) {
        log(spdlog::level::debug, fn,
            prefix(requestID) + ", app already running for console UID " + uid +
                ", skipping background open. pid: " + std::to_string(state.pid));
        return;
      }
      log(spdlog::level::debug, fn,
          prefix(requestID) + ", app already running for console UID " + uid +
              ", activating via open. pid: " + std::to_string(state.pid));
      break;
  }
  launchViaConsoleUserSession(*user, activates, requestID);
}

void ClientLauncher::launchViaConsoleUserSession(const sysconfig::ConsoleUser& user, bool activates,
                                                 const std::string& requestID) {
  const char* fn = "launchViaConsoleUserSession(uid:activates:requestID:)";
  const std::string uid = std::to_string(user.uid);
  const auto argv = consoleSessionCommand(user, activates);
  log(spdlog::level::debug, fn,
      prefix(requestID) + ", route=console-user-open, consoleUID=" + uid + ", activates=" + flag(activates));
  log(spdlog::level::debug, fn, prefix(requestID) + ", command: " + joinForLog(argv));
  const auto result = runCommand(argv, env_.launchTimeout);
  if (const auto* error = std::get_if<ProcessError>(&result)) {
    log(spdlog::level::warn, fn,
        prefix(requestID) + ", console launch failed for uid " + uid + ", errorDomain=" + error->domain +
            ", errorCode=" + std::to_string(error->code));
    return;
  }
  const auto& t = std::get<Process::Termination>(result);
  if (t.timedOut) {
    log(spdlog::level::err, fn,
        prefix(requestID) + ", console launch for uid " + uid + " did not finish within " +
            std::to_string(env_.launchTimeout.count()) + " ms and was killed, launcherPID=" + std::to_string(t.pid));
  } else if (!t.signaled && t.status == 0) {
    log(spdlog::level::info, fn,
        prefix(requestID) + ", launch requested via console session uid " + uid + ", launcherPID=" +
            std::to_string(t.pid) + "; open succeeded, app readiness is not confirmed");
  } else {
    log(spdlog::level::warn, fn,
        prefix(requestID) + ", console launch command failed with status " + std::to_string(t.status) + " for uid " +
            uid);
  }
}

// ---------------------------------------------------------------------------

fs::path ZavoClientApplication::installedApplicationURL() {
  return paths::programBinDir() / std::string(kExecutableName);
}

void ZavoClientApplication::open(const OpenConfiguration& configuration, std::source_location caller) {
  launcher().open(configuration, caller.file_name(), caller.function_name());
}

void ZavoClientApplication::openInBackground(std::source_location caller) {
  OpenConfiguration configuration;
  configuration.activates = false;
  open(configuration, caller);
}

std::string ZavoClientApplication::locationDescription(const std::optional<fs::path>& path) {
  if (!path) return "unknown";
  if (*path == installedApplicationURL()) return "installed";
  for (const auto& part : *path)
    if (part == "DerivedData") return "derived-data";
  return "other";
}

ClientLauncher& ZavoClientApplication::launcher() {
  // Lives until the process ends: requests may still be queued at exit.
  static ClientLauncher* const instance = new ClientLauncher();
  return *instance;
}

}  // namespace zavo
