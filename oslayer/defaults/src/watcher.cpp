#include "watcher.hpp"

#include <cerrno>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

namespace zavo::defaults::detail {

namespace {
constexpr uint32_t kKeyDirMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
}  // namespace

Watcher::Watcher(const SuiteReader& reader, std::vector<fs::path> dirs, fs::path managedFile)
    : reader_(reader) {
  for (auto& d : dirs) keyDirs_.push_back(Target{std::move(d), -1});
  managedDir_.path = managedFile.parent_path();
  managedName_ = managedFile.filename().string();
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) throw std::system_error(errno, std::system_category(), "inotify_init1");
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    int e = errno;
    ::close(inotifyFd_);
    throw std::system_error(e, std::system_category(), "eventfd");
  }
  rearm();
  thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
  stop();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void Watcher::stop() {
  std::call_once(stopOnce_, [this] {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // stopped from a callback
    else if (thread_.joinable()) thread_.join();
  });
}

void Watcher::add(const std::shared_ptr<ObserverState>& observer) {
  std::lock_guard l(mutex_);
  auto [it, fresh] = observed_.try_emplace(observer->key);
  // The first observer of a key takes the value now as the base from which
  // changes are counted; the watches are already armed, so nothing after this
  // read is missed.
  if (fresh) it->second.snapshot = reader_.read(observer->key);
  it->second.observers.push_back(observer);
}

void Watcher::remove(const ObserverState* observer) {
  std::lock_guard l(mutex_);
  auto it = observed_.find(observer->key);
  if (it == observed_.end()) return;
  auto& obs = it->second.observers;
  std::erase_if(obs, [&](const auto& o) { return o.get() == observer; });
  if (obs.empty()) observed_.erase(it);
}

// Watches every target that exists; for one that does not, watches its
// nearest existing ancestor for the creation that brings it closer.
void Watcher::rearm() {
  for (int wd : ancestorWds_) ::inotify_rm_watch(inotifyFd_, wd);
  ancestorWds_.clear();
  auto arm = [&](Target& t) {
    // A directory made between a failed watch and the ancestor's watch would
    // never be reported: look again until the ancestor's child is absent.
    for (int attempt = 0; attempt < 64 && t.wd < 0; ++attempt) {
      t.wd = ::inotify_add_watch(inotifyFd_, t.path.c_str(), kKeyDirMask);
      if (t.wd >= 0) return;
      fs::path p = t.path.parent_path();
      int wd = -1;
      for (;; p = p.parent_path()) {
        wd = ::inotify_add_watch(inotifyFd_, p.c_str(), kAncestorMask);
        if (wd >= 0) break;
        if (p == p.root_path() || p.empty()) {
          spdlog::warn("defaults: cannot watch {}: {}", t.path.string(), std::system_category().message(errno));
          return;
        }
      }
      ancestorWds_.insert(wd);
      const fs::path next = p / *t.path.lexically_relative(p).begin();
      std::error_code ec;
      if (!fs::exists(next, ec)) return;
    }
  };
  for (auto& t : keyDirs_) arm(t);
  arm(managedDir_);
}

void Watcher::run() {
  alignas(inotify_event) char buf[16 * 1024];
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      spdlog::error("defaults: watcher stops: poll: {}", std::system_category().message(errno));
      return;
    }
    if (fds[1].revents) return;
    std::set<std::string> keys;
    bool all = false;
    // Drain everything queued so that a burst is handled as one batch.
    for (;;) {
      ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        const std::string name = ev->len ? std::string(ev->name) : std::string();
        if (ev->mask & IN_Q_OVERFLOW) {
          all = true;
          continue;
        }
        bool known = false;
        for (auto& t : keyDirs_) {
          if (t.wd != ev->wd) continue;
          known = true;
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (ev->mask & IN_IGNORED) t.wd = -1;
            all = true;
          } else if (auto key = Suite::keyForFileName(name)) {
            keys.insert(std::move(*key));
          }
        }
        if (managedDir_.wd == ev->wd) {
          known = true;
          if (ev->mask & IN_IGNORED) managedDir_.wd = -1;
          if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) || name == managedName_) all = true;
        }
        if (!known && ancestorWds_.count(ev->wd)) all = true;
      }
    }
    if (all) rearm();
    if (all || !keys.empty()) process(keys, all);
  }
}

void Watcher::process(const std::set<std::string>& keys, bool all) {
  std::vector<std::pair<std::shared_ptr<ObserverState>, std::shared_ptr<const Change>>> out;
  {
    std::lock_guard l(mutex_);
    for (auto& [key, entry] : observed_) {
      if (!all && !keys.count(key)) continue;
      std::optional<plist::Value> now = reader_.read(key);
      if (now == entry.snapshot) continue;
      auto change = std::make_shared<const Change>(Change{key, entry.snapshot, now});
      entry.snapshot = std::move(now);
      for (auto& o : entry.observers) out.emplace_back(o, change);
    }
  }
  for (auto& [observer, change] : out) {
    if (!observer->executor) {
      observer->deliver(*change);
      continue;
    }
    try {
      observer->executor([observer = observer, change = change] { observer->deliver(*change); });
    } catch (const std::exception& e) {
      spdlog::error("defaults: executor refused a change of \"{}\": {}", change->key, e.what());
    }
  }
}

}  // namespace zavo::defaults::detail
