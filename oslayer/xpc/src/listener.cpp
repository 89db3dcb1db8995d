#include "zavo/xpc/listener.hpp"

#include "reaper.hpp"
#include "zavo/paths/paths.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace zavo::xpc {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) fail(ENAMETOOLONG, "socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Removes a socket left behind by an instance that is gone; refuses to touch
// anything else or a socket someone still serves.
void clearStale(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) fail(EEXIST, path.string() + " exists and is not a socket");
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    fail(EADDRINUSE, path.string() + " is already being served");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove stale " + path.string());
}

}  // namespace

std::shared_ptr<Listener> Listener::forService(std::string_view name, ServiceScope scope, std::optional<uid_t> user) {
  if (scope == ServiceScope::System) {
    paths::ensureDirectory(paths::runDir(), fs::perms(0755));
    return atPath(paths::systemServiceSocket(name), 0666, PeerRequirement::productProgram());
  }
  const uid_t uid = user.value_or(::getuid());
  const fs::path path = paths::userServiceSocket(name, uid);
  paths::ensureDirectory(path.parent_path(), fs::perms(0700));
  return atPath(path, 0600, PeerRequirement::productProgram().withUids({uid, 0}));
}

std::shared_ptr<Listener> Listener::atPath(fs::path path, mode_t mode, PeerRequirement requirement) {
  const sockaddr_un addr = addressOf(path);
  clearStale(path, addr);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail(errno, "bind " + path.string());
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), 128) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    fail(err, "listen " + path.string());
  }
  return std::shared_ptr<Listener>(new Listener(std::move(path), fd.release(), std::move(requirement)));
}

Listener::Listener(fs::path path, int fd, PeerRequirement requirement)
    : path_(std::move(path)), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), requirement_(std::move(requirement)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  ownQueue_ = std::make_unique<SerialQueue>("xpc-listener");
  executor_ = ownQueue_->executor();
}

Listener::~Listener() { invalidate(); }

void Listener::setPeerRequirement(PeerRequirement requirement) {
  std::lock_guard lk(mu_);
  requirement_ = std::move(requirement);
}

PeerRequirement Listener::peerRequirement() const {
  std::lock_guard lk(mu_);
  return requirement_;
}

void Listener::setDelegate(Delegate delegate) {
  std::lock_guard lk(mu_);
  delegate_ = std::move(delegate);
}

void Listener::setExecutor(Executor executor) {
  std::lock_guard lk(mu_);
  if (executor) executor_ = std::move(executor);
}

void Listener::resume() {
  std::lock_guard lk(mu_);
  if (resumed_ || invalid_) return;
  resumed_ = true;
  thread_ = std::thread([this] { acceptLoop(); });
}

void Listener::invalidate() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (invalid_) return;
    invalid_ = true;
    t = std::move(thread_);
    delegate_ = nullptr;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) detail::reapLater(std::move(t));
    else t.join();
  }
  // Remove the socket only if it is still ours.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  fd_.reset();
}

void Listener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("xpc: listener on {} stopped: {}", path_.string(), std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off briefly rather than spin.
        spdlog::warn("xpc: listener on {}: {}", path_.string(), std::strerror(errno));
        pollfd w{wake_.get(), POLLIN, 0};
        if (::poll(&w, 1, 100) > 0) return;
        continue;
      }
      spdlog::error("xpc: listener on {} stopped: {}", path_.string(), std::strerror(errno));
      return;
    }
    handleAccepted(fd);
  }
}

void Listener::handleAccepted(int fd) {
  const PeerCheck check = checkPeer(fd, peerRequirement());
  if (!check.ok()) {
    spdlog::error("xpc: {}: {}", path_.string(), describeRefusal(check));
    ::close(fd);
    return;
  }
  auto conn = Connection::accepted(path_, fd, check.peer);
  if (!conn) return;
  std::lock_guard lk(mu_);
  if (invalid_) {
    conn->invalidate();
    return;
  }
  auto delegate = delegate_;
  executor_([conn, delegate] {
    if (!delegate || !delegate(conn)) conn->invalidate();
  });
}

}  // namespace zavo::xpc
