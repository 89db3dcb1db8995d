#include "zavo/desktop/workspace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <zavo/sysconfig/console_user.hpp>

namespace zavo::desktop {

bool isOpenableURL(std::string_view url) {
  if (url.empty() || url.size() > 8192) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  if (url[0] == '/') return true;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool openURL(const std::string& url) {
  if (!isOpenableURL(url)) {
    spdlog::warn("openURL: refused a URL of {} bytes", url.size());
    return false;
  }
  std::optional<sysconfig::ConsoleUser> user;
  if (::geteuid() == 0) {
    user = sysconfig::copyConsoleUser();
    if (!user || user->uid == 0) {
      spdlog::warn("openURL: no console user to open the URL for");
      return false;
    }
  }
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v(*e);
    if (user && (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0 || v.rfind("LOGNAME=", 0) == 0 ||
                 v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0))
      continue;
    env.emplace_back(v);
  }
  std::vector<gid_t> groups;
  if (user) {
    const std::string runtime = "/run/user/" + std::to_string(user->uid);
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    if (struct passwd* pw = ::getpwuid(user->uid)) {
      env.push_back(std::string("HOME=") + pw->pw_dir);
      env.push_back(std::string("USER=") + pw->pw_name);
      env.push_back(std::string("LOGNAME=") + pw->pw_name);
      int n = 64;
      groups.resize(static_cast<std::size_t>(n));
      if (::getgrouplist(pw->pw_name, user->gid, groups.data(), &n) < 0) n = 0;
      groups.resize(static_cast<std::size_t>(n));
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (program.empty()) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) program = candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (program.empty()) {
    spdlog::warn("openURL: xdg-open is not installed");
    return false;
  }
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};

  // Double fork: the opener is not our child, so nothing waits on it.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    if (user) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)
        ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zavo::desktop
