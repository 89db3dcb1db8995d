#include "ChildRunner.hpp"

#include "zavo/launchd/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zavo::detail {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int msUntil(std::chrono::steady_clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(pidfd_, o.pidfd_);
  std::swap(outRead_, o.outRead_);
  std::swap(errRead_, o.errRead_);
  std::swap(reaped_, o.reaped_);
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    supervise(std::chrono::steady_clock::now() + std::chrono::seconds(2), 0);
  }
  closeFd(outRead_);
  closeFd(errRead_);
  closeFd(pidfd_);
}

int Child::spawn(const std::filesystem::path& exe, const std::vector<std::string>& args, Redirect out, Redirect err) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (out.kind == Redirect::Kind::pipe && pipe2(outPipe, O_CLOEXEC) != 0) return errno;
  if (err.kind == Redirect::Kind::pipe && pipe2(errPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return e;
  }
  // The product's one program starter: own session and process group (a
  // time-out kills the tool's children too), default signals, stdin from
  // /dev/null, nothing inherited above 2.
  launchd::SpawnRequest request;
  request.arguments.push_back(exe.string());
  request.arguments.insert(request.arguments.end(), args.begin(), args.end());
  request.inheritEnvironment = true;
  request.inheritWorkingDirectory = true;
  // dup2 of a descriptor onto itself keeps the caller's own stream.
  request.standardOutDescriptor = out.kind == Redirect::Kind::pipe ? outPipe[1] : (out.fd >= 0 ? out.fd : 1);
  request.standardErrorDescriptor = err.kind == Redirect::Kind::pipe ? errPipe[1] : (err.fd >= 0 ? err.fd : 2);
  pid_t pid = -1;
  const int rc = launchd::spawnProgram(request, &pid);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return rc;
  }
  pid_ = pid;
  reaped_ = false;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  outRead_ = outPipe[0];
  errRead_ = errPipe[0];
  return 0;
}

Child::Outcome Child::supervise(std::chrono::steady_clock::time_point deadline, std::size_t limit) {
  using clock = std::chrono::steady_clock;
  Outcome o;
  // After the exit, the pipes may still be held open by the tool's own
  // children: read on until end of file, but no longer than this.
  auto drainEnd = clock::time_point::max();
  char buf[64 * 1024];
  auto readInto = [&](int& fd, std::string& into, bool& truncated) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      closeFd(fd);  // end of file, or a read error counted as no more data
      return;
    }
    const std::size_t room = limit > into.size() ? limit - into.size() : 0;
    into.append(buf, std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) truncated = true;
  };
  for (;;) {
    if (!reaped_) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        o.reaped = r == pid_;
        o.waitStatus = status;
        drainEnd = std::min(deadline, clock::now() + std::chrono::seconds(1));
      }
    }
    const bool pipesOpen = outRead_ >= 0 || errRead_ >= 0;
    if (reaped_ && (!pipesOpen || clock::now() >= drainEnd)) break;
    if (!reaped_ && clock::now() >= deadline) {
      if (!o.timedOut) {
        o.timedOut = true;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        deadline = clock::now() + std::chrono::seconds(2);  // bounded wait for the reaping
        closeFd(outRead_);
        closeFd(errRead_);
        continue;
      }
      break;  // not reaped even after SIGKILL: give up waiting
    }
    pollfd fds[3];
    int n = 0;
    if (outRead_ >= 0) fds[n++] = {outRead_, POLLIN, 0};
    if (errRead_ >= 0) fds[n++] = {errRead_, POLLIN, 0};
    if (!reaped_ && pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    int wait = msUntil(reaped_ ? drainEnd : deadline);
    if (!reaped_ && pidfd_ < 0) wait = std::min(wait, 20);  // no pidfd: look for the exit often
    const int pr = poll(fds, static_cast<nfds_t>(n), wait);
    if (pr <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == outRead_) readInto(outRead_, o.out, o.outTruncated);
      else if (fds[i].fd == errRead_) readInto(errRead_, o.err, o.errTruncated);
    }
  }
  closeFd(outRead_);
  closeFd(errRead_);
  return o;
}

}  // namespace zavo::detail
