#pragma once
// Every directory the product uses, in one place. Each is under the root named
// by the environment variable ZAVO_ROOT (default "/"), so that a test can give
// itself a whole private installation.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zavo::paths {

namespace fs = std::filesystem;

// The installation root: $ZAVO_ROOT, or "/" when unset or empty.
fs::path root();

fs::path programDir();         // /opt/zavo
fs::path programBinDir();      // /opt/zavo/bin
fs::path configDir();          // /etc/zavo
fs::path managedPrefsDir();    // /etc/zavo/managed (administrator-managed overlay)
fs::path stateDir();           // /var/lib/zavo
fs::path groupContainerDir();  // /var/lib/zavo/group/QX7WD2RM5T.group
fs::path logDir();             // /var/log/zavo
fs::path runDir();             // /run/zavo
fs::path notifyDir();          // /run/zavo/notify

// The app-group identifier whose container groupContainerDir() is.
inline constexpr std::string_view kAppGroupIdentifier = "QX7WD2RM5T.group";

// Per-user directories. Without ZAVO_ROOT they follow the XDG variables
// ($XDG_DATA_HOME/zavo, default ~/.local/share/zavo; $XDG_RUNTIME_DIR/zavo,
// default /run/user/<uid>/zavo). With ZAVO_ROOT they live under
// <root>/home/<uid>/ so that tests stay inside their root.
fs::path userDataDir(uid_t uid);
fs::path userRuntimeDir(uid_t uid);
fs::path userDataDir();     // of the calling user
fs::path userRuntimeDir();  // of the calling user

// Sockets of named local services: root services in runDir(), per-user ones
// in the user's runtime directory.
fs::path systemServiceSocket(std::string_view serviceName);
fs::path userServiceSocket(std::string_view serviceName, uid_t uid);

// Creates `dir` and its parents when missing and sets the mode of `dir`
// itself. Throws std::filesystem::filesystem_error on failure.
void ensureDirectory(const fs::path& dir, fs::perms mode = fs::perms(0755));

}  // namespace zavo::paths
