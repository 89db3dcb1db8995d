#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace zavo::paths {
namespace {

bool rootOverridden() {
  const char* r = std::getenv("ZAVO_ROOT");
  return r != nullptr && *r != '\0';
}

fs::path under(std::string_view absolute) {
  // absolute always starts with '/'; strip it so that it joins below root().
  return root() / fs::path(absolute.substr(1));
}

fs::path homeOf(uid_t uid) {
  if (uid == getuid()) {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
  }
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return fs::path("/tmp") / ("zavo-home-" + std::to_string(uid));
}

}  // namespace

fs::path root() {
  if (rootOverridden()) return fs::path(std::getenv("ZAVO_ROOT"));
  return "/";
}

fs::path programDir() { return under("/opt/zavo"); }
fs::path programBinDir() { return programDir() / "bin"; }
fs::path configDir() { return under("/etc/zavo"); }
fs::path managedPrefsDir() { return configDir() / "managed"; }
fs::path stateDir() { return under("/var/lib/zavo"); }
fs::path groupContainerDir() { return stateDir() / "group" / std::string(kAppGroupIdentifier); }
fs::path logDir() { return under("/var/log/zavo"); }
fs::path runDir() { return under("/run/zavo"); }
fs::path notifyDir() { return runDir() / "notify"; }

fs::path userDataDir(uid_t uid) {
  if (rootOverridden()) return root() / "home" / std::to_string(uid) / "data" / "zavo";
  if (uid == getuid()) {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "zavo";
  }
  return homeOf(uid) / ".local" / "share" / "zavo";
}

fs::path userRuntimeDir(uid_t uid) {
  if (rootOverridden()) return root() / "home" / std::to_string(uid) / "run" / "zavo";
  if (uid == getuid()) {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return fs::path(x) / "zavo";
  }
  return fs::path("/run/user") / std::to_string(uid) / "zavo";
}

fs::path userDataDir() { return userDataDir(getuid()); }
fs::path userRuntimeDir() { return userRuntimeDir(getuid()); }

static void checkServiceName(std::string_view name) {
  // A service name becomes a file name: refuse anything that could leave the
  // socket directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("invalid service name");
}

fs::path systemServiceSocket(std::string_view serviceName) {
  checkServiceName(serviceName);
  return runDir() / (std::string(serviceName) + ".sock");
}

fs::path userServiceSocket(std::string_view serviceName, uid_t uid) {
  checkServiceName(serviceName);
  return userRuntimeDir(uid) / (std::string(serviceName) + ".sock");
}

void ensureDirectory(const fs::path& dir, fs::perms mode) {
  fs::create_directories(dir);
  fs::permissions(dir, mode, fs::perm_options::replace);
}



ScopedTestRoot::ScopedTestRoot() {
  if (const char* r = std::getenv("ZAVO_ROOT")) previous_ = r;
  std::string tmpl = (fs::temp_directory_path() / "zavo-root-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = tmpl;
  setenv("ZAVO_ROOT", path_.c_str(), 1);
}

ScopedTestRoot::~ScopedTestRoot() {
  if (previous_) setenv("ZAVO_ROOT", previous_->c_str(), 1);
  else unsetenv("ZAVO_ROOT");
  std::error_code ec;
  fs::remove_all(path_, ec);
}


}  // namespace zavo::paths
