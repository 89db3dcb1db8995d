#pragma once
// ZavoClientApplication: the one way a client-side process brings the client
// application (the installed program `ZavoClient`) up or to the front in the
// console user's session.
//
// - A user's process starts the program itself, detached in a session of its
//   own (`setsid --fork ZavoClient [--background]`); a client already running
//   for the user is left alone for a background open and is started again
//   for a foreground open, which the program hands to its running instance.
// - A root process finds the console user (logind, else /run/user) and runs
//   the program as that user, never as root: through the user's service
//   manager where systemd runs (`systemd-run --user --machine=USER@ ...`),
//   otherwise with `setpriv` to the user's ids and a reset environment plus
//   the session's runtime variables. Whether the client runs is told by
//   scanning /proc.
//
// Every request runs on the serial launch queue "com.zavonetworks.client-launch",
// one after the other; each command gets a time-out after which it is killed
// (with its process group) and logged, so a hung child never holds up later
// launches. Commands are argument vectors; no shell is involved. Outcomes
// are only logged.
#include <sys/types.h>

#include <zavo/dispatch/queue.hpp>
#include <zavo/sysconfig/console_user.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// What a caller asks of an open (the platform's open configuration, as far as
// it is read here).
struct OpenConfiguration {
  bool activates = true;  // bring the application to the front
  bool createsNewApplicationInstance = false;  // logged only
};

// The answer of the console user's process check.
struct ConsoleUserClientState {
  enum class Kind { running, notRunning, unavailable };
  Kind kind = Kind::notRunning;
  pid_t pid = 0;  // with `running`

  static ConsoleUserClientState running(pid_t p) { return {Kind::running, p}; }
  static ConsoleUserClientState notRunning() { return {Kind::notRunning, 0}; }
  static ConsoleUserClientState unavailable() { return {Kind::unavailable, 0}; }
  bool operator==(const ConsoleUserClientState&) const = default;
};

// The system facilities a launcher uses. The defaults are the real ones;
// tests replace the tools, the process table and the user lookups.
struct ClientLaunchEnvironment {
  std::filesystem::path procRoot = "/proc";
  std::function<uid_t()> effectiveUID;  // default: geteuid
  std::function<std::optional<sysconfig::ConsoleUser>()> consoleUser;  // default: sysconfig::copyConsoleUser
  // default: <root>/run/systemd/system is a directory (systemd is the init system)
  std::function<bool()> systemdRunning;
  // default: <root>/run/user/<uid>
  std::function<std::filesystem::path(uid_t)> runtimeDirectory;
  // default: paths::programBinDir() / "ZavoClient"
  std::function<std::filesystem::path()> installedProgram;
  std::filesystem::path systemdRun = "/usr/bin/systemd-run";
  std::filesystem::path setpriv = "/usr/bin/setpriv";
  std::filesystem::path setsid = "/usr/bin/setsid";
  std::filesystem::path env = "/usr/bin/env";
  std::chrono::milliseconds launchTimeout = std::chrono::seconds(15);
};

// One launch queue and its requests. ZavoClientApplication uses one per
// process; tests make their own.
class ClientLauncher {
 public:
  static constexpr std::string_view kQueueLabel = "com.zavonetworks.client-launch";

  explicit ClientLauncher(ClientLaunchEnvironment environment = {});
  ~ClientLauncher();
  ClientLauncher(const ClientLauncher&) = delete;
  ClientLauncher& operator=(const ClientLauncher&) = delete;

  // Logs the request and hands it to the launch queue; never waits.
  void open(const OpenConfiguration& configuration, std::string_view file, std::string_view function);

  // Waits (at most `timeout`) until every request handed over so far has
  // finished; false on time-out.
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;

  // The installed program path.
  std::filesystem::path installedProgram() const;
  // Whether a client program runs for `uid` (real uid), by /proc.
  ConsoleUserClientState consoleUserClientState(uid_t uid) const;
  // Process ids of the client programs of `uid`, in ascending order; none
  // when the process table cannot be read.
  std::optional<std::vector<pid_t>> clientProcesses(uid_t uid) const;
  // The command a root process runs to open the program for `user`.
  std::vector<std::string> consoleSessionCommand(const sysconfig::ConsoleUser& user, bool activates) const;
  // The command a user's process runs to open the program for itself.
  std::vector<std::string> ownSessionCommand(bool activates) const;

 private:
  void openInOwnSession(const OpenConfiguration& configuration, const std::string& requestID);
  void openViaConsoleUserSession(bool activates, const std::string& requestID);
  std::optional<sysconfig::ConsoleUser> consoleUserUID(const std::string& requestID) const;
  void launchViaConsoleUserSession(const sysconfig::ConsoleUser& user, bool activates, const std::string& requestID);
  std::vector<std::string> sessionVariables(uid_t uid) const;

  ClientLaunchEnvironment env_;
  std::shared_ptr<dispatch::Queue> queue_;
};

class ZavoClientApplication {
 public:
  static constexpr std::string_view kExecutableName = "ZavoClient";
  static constexpr std::string_view kBundleIdentifier = "com.zavonetworks.mac.ZavoClient";
  // The argument that asks the program to start without coming to the front.
  static constexpr std::string_view kBackgroundArgument = "--background";

  // The installed program: paths::programBinDir() / "ZavoClient".
  static std::filesystem::path installedApplicationURL();

  static void open(const OpenConfiguration& configuration,
                   std::source_location caller = std::source_location::current());
  static void openInBackground(std::source_location caller = std::source_location::current());

  // "unknown" (no path), "installed" (the installed program), "derived-data"
  // (a path with a component "DerivedData"), else "other". Log lines only.
  static std::string locationDescription(const std::optional<std::filesystem::path>& path);

  // The process-wide launcher (created on first use).
  static ClientLauncher& launcher();
};

}  // namespace zavo
