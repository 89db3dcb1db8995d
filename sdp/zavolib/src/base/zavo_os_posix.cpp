// Operating-system layer on Linux: sockets, staleness, threads, locks, poll.
#include "base/zavo_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/context.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"
#include "zavo/sysconfig/socket_binding.hpp"

namespace {

int fail_code(int err) { return (err == ENETDOWN || err == ENETUNREACH) ? -ERR_NETWORK_UNREACHABLE : -ERR_SOCKET; }

bool same_addr_and_scope(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 && x.sin6_scope_id == y.sin6_scope_id;
  }
  return false;
}

bool is_unspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == 0;
  if (a.ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  return false;
}

void set_opt(int fd, int level, int opt, int value, const char* what, bool with_errno) {
  if (setsockopt(fd, level, opt, &value, sizeof value) != 0) {
    const int e = errno;
    if (with_errno) {
      ZLOG(zavoos, 3, "%s errno: %d = %s", what, e, std::strerror(e));
    } else {
      ZLOG(zavoos, 3, "%s", what);
    }
  }
}

}  // namespace

extern "C" {

void zavo_os_init(void) {}

void zavo_set_current_thread_name(const char* name) {
  if (name == nullptr) return;
  char short_name[16];
  std::snprintf(short_name, sizeof short_name, "%s", name);
  pthread_setname_np(pthread_self(), short_name);
}

FILE* zavo_os_fopen_utf8(const char* path, const char* mode) { return std::fopen(path, mode); }
int zavo_os_truncate(int fd, off_t length) { return ftruncate(fd, length) == 0 ? 0 : -1; }
int zavo_os_unlink(const char* path) { return unlink(path) == 0 ? 0 : -1; }

void set_socket_blocking_mode(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  ZLOG(zavoos, 0, "socket is %sblocking", (flags & O_NONBLOCK) ? "non " : "");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  fcntl(fd, F_SETFL, flags);
  ZLOG(zavoos, 0, "socket is %sblocking", (flags & O_NONBLOCK) ? "non " : "");
}

void set_non_blocking_socket(int fd) {
  ZLOG(zavoos, 0, "Set socket to non blocking mode");
  set_socket_blocking_mode(fd, false);
}

int zavo_bind_to_device(int fd, const char* ifname) {
  if (ifname == nullptr || ifname[0] == '\0') return -1;
  // The product's one binding helper, so every outside socket is bound alike.
  zavo::sysconfig::SocketBinding binding;
  binding.interfaceName = ifname;
  if (const int e = zavo::sysconfig::bindSocket(fd, binding); e != 0) {
    ZLOG(zavoos, 3, "failed to bind socket to device %s: %s", ifname, get_socket_err_desc(e));
    return -1;
  }
  return 0;
}

const char* get_socket_err_desc(int err) {
  thread_local char text[1024];
  char sys[256];
  const char* s = strerror_r(err, sys, sizeof sys);
  std::snprintf(text, sizeof text, "Socket errno %d=%s", err, s);
  return text;
}

int socket_setup_udp_ex(const struct sockaddr_storage* remote, uint16_t local_port,
                        const struct sockaddr_storage* source, int* out) {
  if (out) *out = -1;
  if (remote == nullptr || out == nullptr) return -ERR_SOCKET;
  char rtext[INET6_ADDRSTRLEN];
  get_ip_string(remote, rtext, sizeof rtext);
  const int rport = get_port_host_order(remote);
  ZLOG(zavoos, 1, "setting up datagram socket to %s:%d", rtext, rport);
  const int fd = socket(remote->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZLOG(zavoos, 4, "%s", get_socket_err_desc(errno));
    return -ERR_SOCKET;
  }
  set_non_blocking_socket(fd);
  const bool have_source = source != nullptr && source->ss_family != 0;
  if (have_source || local_port != 0) {
    sockaddr_storage local{};
    if (have_source) {
      local = *source;
    } else {
      local.ss_family = remote->ss_family;
    }
    if (have_source && source->ss_family != remote->ss_family) {
      ZLOG(zavoos, 3, "mismatched source IP family %d, remote addr IP family %d", source->ss_family,
           remote->ss_family);
    }
    if (local.ss_family == AF_INET || local.ss_family == AF_INET6) set_port_network_order(htons(local_port), &local);
    char ltext[INET6_ADDRSTRLEN];
    ZLOG(zavoos, 1, "binding socket to local address %s:%d", get_ip_string(&local, ltext, sizeof ltext), local_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), get_addr_size(&local)) != 0) {
      ZLOG(zavoos, 3, "failed to bind (ret:%d), abort connection", -1);
      close(fd);
      return -ERR_SOCKET;
    }
    ZLOG(zavoos, 1, "bind successful");
    if (have_source) {
      // Linux picks the outgoing interface by route, not by source address:
      // pin the socket to the interface that owns the source.
      char stext[INET6_ADDRSTRLEN];
      if (const auto ifname = zavo::sysconfig::interfaceHoldingAddress(get_ip_string(source, stext, sizeof stext)))
        zavo_bind_to_device(fd, ifname->c_str());
    }
  } else {
    ZLOG(zavoos, 1, "no binding required");
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(remote), get_addr_size(remote)) != 0) {
    const int e = errno;
    ZLOG(zavoos, 4, "Error connecting udp socket to %s:%d. ret %d, %s", rtext, rport, -1, get_socket_err_desc(e));
    close(fd);
    errno = e;
    return fail_code(e);
  }
  *out = fd;
  return 0;
}

int socket_setup_udp(const struct sockaddr_storage* remote, uint16_t local_port, int* out) {
  return socket_setup_udp_ex(remote, local_port, nullptr, out);
}

int socket_setup_tcp_deadline(const struct sockaddr_storage* remote, uint16_t local_port, struct context* ctx,
                              int* out, uint32_t deadline_ms) {
  if (out) *out = -1;
  if (remote == nullptr || out == nullptr) return -ERR_SOCKET;
  char rtext[INET6_ADDRSTRLEN];
  get_ip_string(remote, rtext, sizeof rtext);
  const int rport = get_port_host_order(remote);
  ZLOG(zavoos, 1, "setting up stream socket to %s:%d", rtext, rport);
  int proto = 0;
  if (protoent* p = getprotobyname("tcp")) {
    proto = p->p_proto;
  } else {
    ZLOG(zavoos, 4, "tcp getprotobyname failed");
  }
  const int fd = socket(remote->ss_family, SOCK_STREAM | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    ZLOG(zavoos, 4, "%s", get_socket_err_desc(errno));
    return -ERR_SOCKET;
  }
  set_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt error: can't set connections keepalive", false);
  set_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 3, "setsockopt error: can't set connections keepalive", true);
  set_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, 4, "setsockopt error: can't set num_of_keepalive_probes (num of keepalive to send)", true);
  set_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 3, "setsockopt error: can't set keepalive_interval", true);

  if (local_port != 0) {
    ZLOG(zavoos, 1, "binding socket to local port:%d", local_port);
    // The wildcard of the remote's family: an IPv4 wildcard cannot bind an IPv6 socket.
    sockaddr_storage local{};
    local.ss_family = remote->ss_family;
    set_port_network_order(htons(local_port), &local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), get_addr_size(&local)) != 0) {
      ZLOG(zavoos, 3, "failed to bind (ret:%d), abort connection", -1);
      close(fd);
      return -ERR_SOCKET;
    }
    ZLOG(zavoos, 1, "bind successful, port: %d", local_port);
  } else {
    ZLOG(zavoos, 1, "no binding required");
  }

  set_non_blocking_socket(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(remote), get_addr_size(remote)) == 0) {
    ZLOG(zavoos, 3, "TCP socket is already connected to %s:%d - unexpected, perhaps non-blocking failed.", rtext,
         rport);
  } else if (errno != EINPROGRESS) {
    const int e = errno;
    ZLOG(zavoos, 4, "Error connecting TCP socket to %s:%d. ret %d, %s", rtext, rport, -1, get_socket_err_desc(e));
    close(fd);
    return fail_code(e);
  } else {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= static_cast<long long>(deadline_ms)) {
        ZLOG(zavoos, 4, "TCP connect to %s:%d got no answer within %u ms", rtext, rport, deadline_ms);
        close(fd);
        return -ERR_SOCKET;
      }
      const long long slice = std::min<long long>(ZAVO_TCP_CONNECT_SLICE_MS, deadline_ms - spent);
      pollfd p{fd, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>(slice));
      if (r < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ZLOG(zavoos, 4, "select() on TCP socket to %s:%d failed. ret %d, %s", rtext, rport, r, get_socket_err_desc(e));
        close(fd);
        return -ERR_SOCKET;
      }
      if (r == 0) {
        if (ctx != nullptr && ctx->interrupt != nullptr && ctx->interrupt->isSet()) {
          ZLOG(zavoos, 2, "User interrupted TCP socket connect to %s:%d", rtext, rport);
          close(fd);
          return -ERR_USER_INTERRUPTED;
        }
        continue;
      }
      int pending = 0;
      socklen_t len = sizeof pending;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        const int e = errno;
        ZLOG(zavoos, 4, "getsockopt() on TCP socket to %s:%d failed. ret %d, %s", rtext, rport, -1,
             get_socket_err_desc(e));
        close(fd);
        return -ERR_SOCKET;
      }
      if (pending != 0) {
        ZLOG(zavoos, 4, "connect() on TCP socket to %s:%d failed. %s", rtext, rport, get_socket_err_desc(pending));
        close(fd);
        return fail_code(pending);
      }
      ZLOG(zavoos, 1, "TCP socket connected successfully to %s:%d", rtext, rport);
      break;
    }
  }
  if (ctx == nullptr || ctx->tcp_socket_non_block == 0) {
    ZLOG(zavoos, 1, "Set socket to blocking mode");
    set_socket_blocking_mode(fd, true);
    ZLOG(zavoos, 1, "Using blocking TCP socket.");
  }
  *out = fd;
  return 0;
}

int socket_setup_tcp(const struct sockaddr_storage* remote, uint16_t local_port, struct context* ctx, int* out) {
  return socket_setup_tcp_deadline(remote, local_port, ctx, out, ZAVO_TCP_CONNECT_DEADLINE_MS);
}

int socket_local_addr_interface_name(const struct sockaddr_storage* local, char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  if (local == nullptr || buf == nullptr || size == 0) return -1;
  if (local->ss_family != AF_INET && local->ss_family != AF_INET6) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    ZLOG(zavoos, 3, "getifaddrs failed: %s", get_socket_err_desc(errno));
    return -2;
  }
  int result = -1;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr || i->ifa_addr->sa_family != local->ss_family) continue;
    bool equal = false;
    if (local->ss_family == AF_INET) {
      equal = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in*>(local)->sin_addr.s_addr;
    } else {
      equal = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr, 16) == 0;
    }
    if (!equal) continue;
    if (std::strlen(i->ifa_name) < size) {
      std::strcpy(buf, i->ifa_name);
      result = 0;
    }
    break;
  }
  freeifaddrs(list);
  return result;
}

int socket_local_addr_is_stale(int fd, const struct sockaddr_storage* recorded_peer) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (recorded_peer == nullptr || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (recorded_peer->ss_family != AF_INET && recorded_peer->ss_family != AF_INET6) return 0;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || !same_addr_and_scope(peer, *recorded_peer) ||
      get_port_host_order(&peer) != get_port_host_order(recorded_peer)) {
    ZLOG(zavoos, 1, "socket is not connected to the recorded peer, skipping staleness check");
    return 0;
  }
  if (is_unspecified(local)) {
    ZLOG(zavoos, 3, "socket local address is unspecified, socket is stale");
    return 1;
  }
  const int probe = socket(recorded_peer->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  sockaddr_storage now{};
  len = sizeof now;
  const bool ok = connect(probe, reinterpret_cast<const sockaddr*>(recorded_peer), get_addr_size(recorded_peer)) == 0 &&
                  getsockname(probe, reinterpret_cast<sockaddr*>(&now), &len) == 0;
  close(probe);
  if (!ok || same_addr_and_scope(now, local)) return 0;
  char old_if[16], new_if[16];
  const int r_old = socket_local_addr_interface_name(&local, old_if, sizeof old_if);
  const int r_new = socket_local_addr_interface_name(&now, new_if, sizeof new_if);
  if (r_old == -2 || r_new == -2) return 0;
  const bool stale = (r_old != 0 && r_new == 0) || (r_old == 0 && r_new == 0 && std::strcmp(old_if, new_if) != 0);
  if (!stale) return 0;
  char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
  ZLOGF(zavoos, 3, "local_addr_moved_to_other_interface",
        "socket local address %s:%d (interface %s) differs from the source the kernel would select now (%s:%d, "
        "interface %s), socket is stale",
        get_ip_string(&local, a, sizeof a), get_port_host_order(&local), r_old == 0 ? old_if : "none",
        get_ip_string(&now, b, sizeof b), get_port_host_order(&now), new_if);
  return 1;
}

int zavo_start_thread(struct zavo_thread* t, zavo_thread_fn fn, void* arg, const char* label) {
  if (__atomic_load_n(&t->running, __ATOMIC_ACQUIRE)) {
    ZLOG(zavoos, 3, "Thread is still running");
    return -1;
  }
  t->arg = arg;
  if (t->has_handle) {
    pthread_join(t->handle, nullptr);
    t->has_handle = 0;
  }
  __atomic_store_n(&t->running, 1, __ATOMIC_RELEASE);
  t->has_handle = 1;  // before the thread exists: its body may close its own record
  const int r = pthread_create(&t->handle, nullptr, fn, t);
  if (r != 0) {
    ZLOG(zavoos, 4, "Failed to create a new thread (%s): %d", label ? label : "", r);
    t->has_handle = 0;
    __atomic_store_n(&t->running, 0, __ATOMIC_RELEASE);
    return r;
  }
  ZLOG(zavoos, 1, "thread created (%s): [%X]", label ? label : "", t->id);
  return 0;
}

void zavo_thread_finished(struct zavo_thread* t) { __atomic_store_n(&t->running, 0, __ATOMIC_RELEASE); }

void zavo_close_thread(struct zavo_thread* t, bool force) {
  const bool running = __atomic_load_n(&t->running, __ATOMIC_ACQUIRE) != 0;
  ZLOG(zavoos, 1, "close thread id:[%X], force_close:%d, created: %d", t->id, force ? 1 : 0, t->has_handle);
  if (!t->has_handle) return;
  if (!running) {
    // Finished but never joined: reclaim it so that no thread handle leaks.
    if (pthread_equal(t->handle, pthread_self())) return;
    pthread_join(t->handle, nullptr);
    t->has_handle = 0;
    return;
  }
  if (pthread_equal(t->handle, pthread_self())) {
    ZLOG(zavoos, 3, "skip pthread_join on current thread");
    return;
  }
  ZLOG(zavoos, 1, "before pthread_join");
  const int r = pthread_join(t->handle, nullptr);
  if (r != 0) ZLOG(zavoos, 4, "pthread_join failed: %d", r);
  __atomic_store_n(&t->running, 0, __ATOMIC_RELEASE);
  t->has_handle = 0;
  ZLOG(zavoos, 1, "after pthread_join");
}

int zavo_os_lock_init(pthread_mutex_t* m) { return pthread_mutex_init(m, nullptr); }
int zavo_os_lock_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }
int zavo_os_lock_lock(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int zavo_os_lock_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }

int zavo_cv_init(pthread_cond_t* cv) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int r = pthread_cond_init(cv, &attr);
  pthread_condattr_destroy(&attr);
  return r;
}
int zavo_cv_destroy(pthread_cond_t* cv) { return pthread_cond_destroy(cv); }
int zavo_cv_broadcast(pthread_cond_t* cv) { return pthread_cond_broadcast(cv); }

int zavo_cv_wait(pthread_cond_t* cv, pthread_mutex_t* m, uint32_t seconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  return pthread_cond_timedwait(cv, m, &deadline);
}

int zavo_os_poll_init(struct context*, void*) { return 0; }
void zavo_os_poll_cleanup(struct context*, void*) {}

int zavo_os_poll(struct context* ctx, int timeout_ms) {
  if (ctx == nullptr) return -1;
  pollfd fds[3];
  int bits[3];
  nfds_t n = 0;
  const int transport = zavo::zavolib::transportFd(ctx);
  if (transport >= 0) {
    fds[n] = {transport, POLLIN, 0};
    bits[n++] = ZAVO_POLL_SOCKET;
  }
  if (ctx->pipe_fds[0] >= 0) {
    fds[n] = {ctx->pipe_fds[0], POLLIN, 0};
    bits[n++] = ZAVO_POLL_PIPE;
  }
  if (ctx->local_tunnel_fd > 0) {
    fds[n] = {ctx->local_tunnel_fd, POLLIN, 0};
    bits[n++] = ZAVO_POLL_TUNNEL;
  }
  const int r = poll(fds, n, timeout_ms < 0 ? -1 : timeout_ms);
  if (r <= 0) return r < 0 ? -1 : 0;
  int mask = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) mask |= bits[i];
  }
  return mask;
}

ssize_t zavo_os_send(int fd, const void* buf, size_t len) { return send(fd, buf, len, MSG_NOSIGNAL); }

}  // extern "C"
