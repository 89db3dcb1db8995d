#include "zavo/notify/notify.hpp"

#include "zavo/paths/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zavo::notify {

namespace {

constexpr mode_t kDirMode = 01777;  // anyone posts and observes, nobody removes another's names
constexpr mode_t kFileMode = 0666;

std::string errnoText(int e) { return std::system_category().message(e); }

[[noreturn]] void throwIo(const std::string& what, int e) {
  throw NotifyError(NotifyError::Code::io, what + ": " + errnoText(e));
}

bool kept(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
    return true;
  return c == '.' && !first;
}

std::string checkedFileName(std::string_view name) {
  auto f = Center::fileNameForName(name);
  if (!f) throw NotifyError(NotifyError::Code::invalidName, "invalid notification name (empty or too long)");
  return *f;
}

// Creates `dir` when missing; only a directory made here gets `mode`.
void makeDirectory(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (::chmod(dir.c_str(), mode) != 0) throwIo("chmod " + dir.string(), errno);
    return;
  }
  int e = errno;
  if (e == EEXIST) return;
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    makeDirectory(dir.parent_path(), 0755);
    makeDirectory(dir, mode);
    return;
  }
  throwIo("mkdir " + dir.string(), e);
}

constexpr std::uint64_t kMaxCallsPerEvent = 1024;  // bounds what a forged counter can cause

std::uint64_t readGeneration(int fd) {
  unsigned char b[8] = {};
  ssize_t n = ::pread(fd, b, sizeof b, 0);
  if (n != static_cast<ssize_t>(sizeof b)) return 0;
  std::uint64_t g = 0;
  for (int i = 7; i >= 0; --i) g = (g << 8) | b[i];
  return g;
}

// The generation in a name's file; 0 when there is no such regular file.
std::uint64_t generationAt(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  std::uint64_t g = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? readGeneration(fd) : 0;
  ::close(fd);
  return g;
}

}  // namespace

namespace detail {

struct ObserverState {
  std::string name;
  std::string fileName;
  std::function<void(const std::string&)> callback;
  Executor executor;
  std::recursive_mutex runMutex;  // held while the callback runs
  std::atomic<bool> active{true};
  std::uint64_t lastSeen = 0;  // generation last accounted for; the hub's thread and mutex own it

  void deliver() {
    std::lock_guard l(runMutex);
    if (active.load()) callback(name);
  }
  void cancel() {
    std::lock_guard l(runMutex);
    active.store(false);
  }
};

// The center's state: the directory, the inotify watch on it and the thread
// that turns its events into callbacks.
class Hub {
 public:
  explicit Hub(fs::path dir) : dir_(std::move(dir)) {}
  ~Hub() { stop(); }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const fs::path& dir() const { return dir_; }

  void add(const std::shared_ptr<ObserverState>& s) {
    makeDirectory(dir_, kDirMode);
    std::lock_guard l(mutex_);
    startLocked();
    armLocked();
    if (wd_ < 0) throwIo("watch " + dir_.string(), watchErrno_);
    // Posts are counted from here: the watch is armed, so any later post
    // raises the generation above this and is reported.
    s->lastSeen = generationAt(dir_ / s->fileName);
    observers_[s->fileName].push_back(s);
  }

  void remove(const ObserverState* s) {
    std::lock_guard l(mutex_);
    auto it = observers_.find(s->fileName);
    if (it == observers_.end()) return;
    std::erase_if(it->second, [&](const auto& o) { return o.get() == s; });
    if (it->second.empty()) observers_.erase(it);
  }

  // Re-arms a watch lost with its directory once the directory is back.
  void rearmIfLost() {
    std::lock_guard l(mutex_);
    if (inotifyFd_ >= 0) armLocked();
  }

  void stop() {
    {
      std::lock_guard l(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (stopFd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
  }

 private:
  void startLocked() {
    if (inotifyFd_ >= 0) return;
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) throwIo("inotify_init1", errno);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
      int e = errno;
      ::close(inotifyFd_);
      inotifyFd_ = -1;
      throwIo("eventfd", e);
    }
    thread_ = std::thread([this] { run(); });
  }

  void armLocked() {
    if (wd_ >= 0) return;
    wd_ = ::inotify_add_watch(inotifyFd_, dir_.c_str(), IN_MODIFY | IN_ONLYDIR);
    watchErrno_ = wd_ < 0 ? errno : 0;
  }

  void run() {
    alignas(inotify_event) char buf[16 * 1024];
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        spdlog::error("notify: observer thread stops: poll: {}", errnoText(errno));
        return;
      }
      if (fds[1].revents) return;
      std::set<std::string> names;
      bool everything = false;
      for (;;) {
        ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard l(mutex_);
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) {
            // Which names were posted is lost: look at every observed one.
            spdlog::warn("notify: event queue overflowed; checking every observed name");
            everything = true;
            continue;
          }
          if (ev->wd != wd_) continue;
          if (ev->mask & IN_IGNORED) {
            spdlog::warn("notify: {} went away; observers wait for it to come back", dir_.string());
            wd_ = -1;
            armLocked();
            continue;
          }
          if (ev->len && observers_.count(std::string_view(ev->name))) names.insert(ev->name);
        }
      }
      // Each post raised the generation by one; inotify merges identical
      // unread events, so the count comes from the generation, not from the
      // number of events.
      std::vector<std::shared_ptr<ObserverState>> due;
      {
        std::lock_guard l(mutex_);
        if (everything)
          for (auto& [name, _] : observers_) names.insert(name);
        for (const auto& name : names) {
          auto it = observers_.find(name);
          if (it == observers_.end()) continue;
          const std::uint64_t g = generationAt(dir_ / name);
          for (auto& s : it->second) {
            // A generation that went down means the file was made anew.
            std::uint64_t calls = g >= s->lastSeen ? g - s->lastSeen : (g > 0 ? 1 : 0);
            s->lastSeen = g;
            calls = std::min(calls, kMaxCallsPerEvent);
            due.insert(due.end(), calls, s);
          }
        }
      }
      for (auto& s : due) {
        if (!s->executor) {
          s->deliver();
          continue;
        }
        try {
          s->executor([s] { s->deliver(); });
        } catch (const std::exception& e) {
          spdlog::error("notify: executor refused a post of \"{}\": {}", s->name, e.what());
        }
      }
    }
  }

  const fs::path dir_;
  std::mutex mutex_;  // guards everything below
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  int wd_ = -1;
  int watchErrno_ = 0;
  bool stopped_ = false;
  std::thread thread_;
  std::map<std::string, std::vector<std::shared_ptr<ObserverState>>, std::less<>> observers_;
};

}  // namespace detail

// ---- Center ----

Center::Center() : Center(paths::notifyDir()) {}
Center::Center(fs::path dir) : hub_(std::make_shared<detail::Hub>(std::move(dir))) {}
Center::~Center() { hub_->stop(); }

Center& Center::shared() {
  static Center* center = new Center();  // lives for the process
  return *center;
}

const fs::path& Center::directory() const { return hub_->dir(); }

std::optional<std::string> Center::fileNameForName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (kept(c, i == 0)) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
    if (out.size() > NAME_MAX) return std::nullopt;
  }
  return out;
}

void Center::post(std::string_view name) {
  const std::string file = checkedFileName(name);
  makeDirectory(hub_->dir(), kDirMode);
  hub_->rearmIfLost();
  const fs::path path = hub_->dir() / file;
  // Open without O_CREAT first: in a sticky directory, O_CREAT on another
  // user's file is refused where fs.protected_regular is set.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd >= 0) (void)::fchmod(fd, kFileMode);
    else if (errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) throwIo("post " + std::string(name) + ": open " + path.string(), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw NotifyError(NotifyError::Code::io, "post " + std::string(name) + ": " + path.string() +
                                                 " is not a regular file");
  }
  // One write per post, so that each post is one event for the observers.
  // Posters take no lock (anyone who can open the file could hold one
  // forever); two posts at the same instant may count once in the generation
  // but are still two events.
  std::uint64_t g = readGeneration(fd) + 1;
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(g >> (8 * i));
  ssize_t n = ::pwrite(fd, b, sizeof b, 0);
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof b)) throwIo("post " + std::string(name) + ": write", n < 0 ? e : EIO);
}

Observation Center::observe(std::string name, std::function<void(const std::string&)> callback, Executor executor) {
  auto s = std::make_shared<detail::ObserverState>();
  s->fileName = checkedFileName(name);
  s->name = std::move(name);
  s->callback = std::move(callback);
  s->executor = std::move(executor);
  hub_->add(s);
  return Observation(s, hub_);
}

std::uint64_t Center::generation(std::string_view name) const {
  return generationAt(hub_->dir() / checkedFileName(name));
}

// ---- Observation ----

Observation& Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    hub_ = std::move(other.hub_);
  }
  return *this;
}

Observation::~Observation() { cancel(); }

void Observation::cancel() {
  if (!state_) return;
  state_->cancel();
  if (auto h = hub_.lock()) h->remove(state_.get());
  state_.reset();
  hub_.reset();
}

bool Observation::active() const { return state_ && state_->active.load(); }

void post(std::string_view name) { Center::shared().post(name); }

Observation observe(std::string name, std::function<void(const std::string&)> callback, Executor executor) {
  return Center::shared().observe(std::move(name), std::move(callback), std::move(executor));
}

}  // namespace zavo::notify
