#include "zavo/xpc/peer.hpp"

#include "boottime.hpp"
#include "zavo/paths/paths.hpp"
#include "zavo/xpc/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include "sys_pidfd.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zavo::xpc {
namespace fs = std::filesystem;

namespace {

PeerCheck fail(PeerCheck c, PeerCheckStatus status, int err, std::string reason) {
  c.status = status;
  c.error = err;
  c.reason = std::move(reason);
  return c;
}

std::string errText(int err) { return fmt::format("{} ({})", err, std::strerror(err)); }

// EPERM: the process exists but belongs to someone we may not signal.
bool alive(int pidfd) { return sys::pidfdSendSignal(pidfd, 0) == 0 || errno == EPERM; }

// Start of process `pid` on CLOCK_BOOTTIME, in nanoseconds; nullopt when unreadable.
std::optional<std::uint64_t> processStartNs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields resume after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  const long tick = ::sysconf(_SC_CLK_TCK);
  if (tick <= 0) return std::nullopt;
  try {
    return std::stoull(field) * (1'000'000'000ull / static_cast<std::uint64_t>(tick));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

PeerCheck checkPeer(int fd, const PeerRequirement& req) { return detail::checkPeer(fd, req, true); }

PeerCheck detail::checkPeer(int fd, const PeerRequirement& req, bool socketPidfd) {
  PeerCheck c;
  const std::uint64_t checkStart = boottimeNowNs();

  // 1. Credentials and a handle on the very process.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(c, PeerCheckStatus::CredentialsUnavailable, errno, "no peer credentials: " + errText(errno));
  c.peer.pid = cred.pid;
  c.peer.uid = cred.uid;
  c.peer.gid = cred.gid;
  if (cred.pid <= 0) return fail(c, PeerCheckStatus::CredentialsUnavailable, 0, "peer process is not visible");

  UniqueFd pidfd;
  bool fromSocket = false;
  {
    int pfd = -1;
    socklen_t plen = sizeof pfd;
    if (socketPidfd && ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pfd, &plen) == 0 && pfd >= 0) {
      pidfd.reset(pfd);
      fromSocket = true;
    } else if (!socketPidfd || errno == ENOPROTOOPT || errno == EINVAL || errno == EOPNOTSUPP) {
      pidfd.reset(sys::pidfdOpen(cred.pid));
    }
    if (!pidfd) return fail(c, PeerCheckStatus::CredentialsUnavailable, errno, "peer process is gone: " + errText(errno));
  }
  if (!alive(pidfd.get()))
    return fail(c, PeerCheckStatus::CredentialsUnavailable, ESRCH, "peer process has exited");
  if (!fromSocket) {
    // Without the socket's own pidfd, the pid may have been reused by a
    // process started after the connection was made: such a process cannot
    // be the one that connected.
    auto started = processStartNs(cred.pid);
    if (!started || *started > checkStart)
      return fail(c, PeerCheckStatus::CredentialsUnavailable, ESRCH, "peer pid was reused");
  }

  // 2. The allowlist: the directory of installed programs.
  fs::path dir = req.programDir ? *req.programDir : paths::programBinDir();
  std::error_code ec;
  fs::path canonicalDir = fs::canonical(dir, ec);
  if (ec)
    return fail(c, PeerCheckStatus::AllowlistUnavailable, ec.value(),
                fmt::format("{}: {}", dir.string(), errText(ec.value())));
  struct stat ds {};
  if (::stat(canonicalDir.c_str(), &ds) != 0)
    return fail(c, PeerCheckStatus::AllowlistUnavailable, errno, fmt::format("{}: {}", dir.string(), errText(errno)));
  if (!S_ISDIR(ds.st_mode) || ds.st_uid != req.programOwner || (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(c, PeerCheckStatus::AllowlistUnavailable, 0,
                fmt::format("{} is not a protected directory of uid {}", dir.string(), req.programOwner));

  // 3. The peer's program and uid.
  const std::string exeLink = fmt::format("/proc/{}/exe", cred.pid);
  char buf[4096];
  ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    const int err = errno;
    if (err == EACCES && cred.uid == 0) {
      // An unprivileged checker cannot look into a root process. Only root
      // can bind the product's root sockets, and a root peer could subvert
      // this process anyway, so its uid stands for it.
      if (!req.uids.empty() && std::find(req.uids.begin(), req.uids.end(), cred.uid) == req.uids.end())
        return fail(c, PeerCheckStatus::NotAllowed, 0, fmt::format("uid {} is not allowed for this service", cred.uid));
      if (!alive(pidfd.get())) return fail(c, PeerCheckStatus::CredentialsUnavailable, ESRCH, "peer process has exited");
      c.status = PeerCheckStatus::Allowed;
      return c;
    }
    if (err == ENOENT || err == ESRCH)
      return fail(c, PeerCheckStatus::CredentialsUnavailable, err, "peer process has exited");
    return fail(c, PeerCheckStatus::CredentialsUnavailable, err, "cannot read the peer's program: " + errText(err));
  }
  buf[n] = '\0';
  std::string program(buf, static_cast<std::size_t>(n));
  c.peer.program = program;
  struct stat running {};
  if (::stat(exeLink.c_str(), &running) != 0)
    return fail(c, PeerCheckStatus::CredentialsUnavailable, errno, "cannot read the peer's program: " + errText(errno));
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.size() >= kDeleted.size() && program.compare(program.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return fail(c, PeerCheckStatus::NotAllowed, 0, "the peer's program was removed or replaced");
  const fs::path prog(program);
  if (prog.parent_path() != canonicalDir) return fail(c, PeerCheckStatus::NotAllowed, 0, "not an installed program");
  if (!req.programs.empty() &&
      std::find(req.programs.begin(), req.programs.end(), prog.filename().string()) == req.programs.end())
    return fail(c, PeerCheckStatus::NotAllowed, 0, "program not allowed for this service");
  struct stat installed {};
  if (::lstat(prog.c_str(), &installed) != 0)
    return fail(c, PeerCheckStatus::NotAllowed, errno, "installed program unreadable: " + errText(errno));
  if (!S_ISREG(installed.st_mode) || installed.st_dev != running.st_dev || installed.st_ino != running.st_ino)
    return fail(c, PeerCheckStatus::NotAllowed, 0, "not the installed program file");
  if (installed.st_uid != req.programOwner || (installed.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(c, PeerCheckStatus::NotAllowed, 0, "installed program is not protected");
  if (!req.uids.empty() && std::find(req.uids.begin(), req.uids.end(), cred.uid) == req.uids.end())
    return fail(c, PeerCheckStatus::NotAllowed, 0, fmt::format("uid {} is not allowed for this service", cred.uid));

  // The process we looked at must still be the one that connected.
  if (!alive(pidfd.get())) return fail(c, PeerCheckStatus::CredentialsUnavailable, ESRCH, "peer process has exited");
  c.status = PeerCheckStatus::Allowed;
  return c;
}

std::string describeRefusal(const PeerCheck& c) {
  const char* phrase = "peer allowed";
  switch (c.status) {
    case PeerCheckStatus::Allowed: break;
    case PeerCheckStatus::CredentialsUnavailable: phrase = "peer credentials unavailable"; break;
    case PeerCheckStatus::AllowlistUnavailable: phrase = "allowlist unavailable"; break;
    case PeerCheckStatus::NotAllowed: phrase = "peer not allowed"; break;
  }
  return fmt::format("{}: {} (pid {} uid {} program {})", phrase, c.reason, c.peer.pid,
                     static_cast<long>(c.peer.uid), c.peer.program.empty() ? "?" : c.peer.program.string());
}

}  // namespace zavo::xpc
