#include "zavo/sysconfig/path_monitor.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zavo::sysconfig {

std::string_view toString(InterfaceType type) {
  switch (type) {
    case InterfaceType::other: return "other";
    case InterfaceType::wifi: return "wifi";
    case InterfaceType::cellular: return "cellular";
    case InterfaceType::wiredEthernet: return "wiredEthernet";
    case InterfaceType::loopback: return "loopback";
  }
  return "other";
}

std::string_view toString(Path::Status status) {
  switch (status) {
    case Path::Status::satisfied: return "satisfied";
    case Path::Status::unsatisfied: return "unsatisfied";
    case Path::Status::requiresConnection: return "requiresConnection";
  }
  return "unsatisfied";
}

bool Path::usesInterfaceType(InterfaceType type) const {
  return std::any_of(usedInterfaces.begin(), usedInterfaces.end(),
                     [&](const PathInterface& i) { return i.type == type; });
}

InterfaceType interfaceTypeOf(LinkKind kind) {
  switch (kind) {
    case LinkKind::loopback: return InterfaceType::loopback;
    case LinkKind::ethernet: return InterfaceType::wiredEthernet;
    case LinkKind::wifi: return InterfaceType::wifi;
    case LinkKind::cellular: return InterfaceType::cellular;
    default: return InterfaceType::other;
  }
}

Path computePath(const NetworkState& state) {
  Path path;
  auto entry = [&](const Link& l) { return PathInterface{l.name, l.index, interfaceTypeOf(state.kindOf(l))}; };
  auto has = [](const std::vector<PathInterface>& v, int index) {
    return std::any_of(v.begin(), v.end(), [&](const PathInterface& i) { return i.index == index; });
  };

  for (const Route& r : state.defaultRoutes()) {
    for (int index : r.interfaces()) {
      const Link* l = state.linkByIndex(index);
      if (!l || !NetworkState::isUsable(*l)) continue;
      const LinkKind kind = state.kindOf(*l);
      if (kind == LinkKind::tunnel || kind == LinkKind::loopback) continue;
      if (!has(path.usedInterfaces, index)) path.usedInterfaces.push_back(entry(*l));
      path.details.push_back("gw " + std::to_string(index) + " " + addressText(r.gateway) + " metric " +
                             std::to_string(r.priority));
    }
  }
  path.status = path.usedInterfaces.empty() ? Path::Status::unsatisfied : Path::Status::satisfied;

  path.availableInterfaces = path.usedInterfaces;
  std::vector<const Link*> rest;
  for (const auto& l : state.tables.links)
    if (NetworkState::isUsable(l) && state.kindOf(l) != LinkKind::tunnel && !has(path.availableInterfaces, l.index))
      rest.push_back(&l);
  std::stable_sort(rest.begin(), rest.end(), [&](const Link* a, const Link* b) {
    const bool la = state.kindOf(*a) == LinkKind::loopback, lb = state.kindOf(*b) == LinkKind::loopback;
    return std::pair(la, a->index) < std::pair(lb, b->index);
  });
  for (const Link* l : rest) path.availableInterfaces.push_back(entry(*l));

  for (const auto& a : state.tables.addresses) {
    if (!has(path.availableInterfaces, a.index)) continue;
    const Link* l = state.linkByIndex(a.index);
    if (!l || state.kindOf(*l) == LinkKind::loopback) continue;
    // Temporary IPv6 addresses rotate on their own; they do not make a new
    // network. (The same bit means "secondary" for IPv4.)
    if (a.family == AF_INET6 && (a.flags & IFA_F_TEMPORARY)) continue;
    path.details.push_back("addr " + std::to_string(a.index) + " " + addressText(a.address) + "/" +
                           std::to_string(a.prefixLength));
  }
  std::sort(path.details.begin(), path.details.end());
  path.details.erase(std::unique(path.details.begin(), path.details.end()), path.details.end());
  return path;
}

namespace {

Path readPathNow() {
  auto state = captureNetworkState();
  if (!state) return Path{};
  return computePath(*state);
}

}  // namespace

struct PathMonitor::Shared {
  std::mutex mutex;
  Handler handler;
  std::optional<Path> current;  // while running
  std::thread thread;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  bool started = false;

  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void run(std::unique_ptr<NetlinkSocket> listener, std::string name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::optional<Path> delivered;
    bool changed = true;  // the first reading is always delivered
    while (!stopping.load()) {
      if (changed) {
        Path path = readPathNow();
        {
          // cancel() clears the reading under this lock; a reading taken
          // while it ran must not bring a stale path back.
          std::lock_guard lock(mutex);
          if (stopping.load()) return;
          current = path;
        }
        if (!delivered || !(*delivered == path)) {
          delivered = path;
          Handler h;
          {
            std::lock_guard lock(mutex);
            h = handler;
          }
          if (h && !stopping.load()) {
            // A failing handler must not take the monitor thread (and the process) down.
            try {
              h(path);
            } catch (const std::exception& e) {
              spdlog::error("PathMonitor: path handler failed: {}", e.what());
            } catch (...) {
              spdlog::error("PathMonitor: path handler failed");
            }
          }
        }
      }
      pollfd fds[2] = {{listener->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) {
          changed = false;
          continue;
        }
        spdlog::error("PathMonitor: poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      changed = listener->drain();
    }
  }
};

PathMonitor::PathMonitor() : shared_(std::make_shared<Shared>()) {}

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::start(Handler handler, std::string threadName) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->started) throw std::logic_error("PathMonitor already started");
  auto listener = std::make_unique<NetlinkSocket>(kGroupLink | kGroupIPv4Address | kGroupIPv6Address |
                                                  kGroupIPv4Route | kGroupIPv6Route);
  shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  shared_->handler = std::move(handler);
  shared_->started = true;
  // The thread keeps the shared state alive, so cancel() from inside the
  // handler can let it finish on its own.
  shared_->thread = std::thread([s = shared_, l = std::move(listener), name = std::move(threadName)]() mutable {
    s->run(std::move(l), std::move(name));
  });
}

void PathMonitor::cancel() {
  std::thread t;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->started || shared_->stopping.load()) return;
    shared_->stopping = true;
    shared_->handler = nullptr;
    shared_->current.reset();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(shared_->wakeFd, &one, sizeof one);
    t = std::move(shared_->thread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

Path PathMonitor::currentPath() const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->current) return *shared_->current;
  }
  return readPathNow();
}

}  // namespace zavo::sysconfig
