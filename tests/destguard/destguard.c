/* Destination guard for the test suite, loaded with LD_PRELOAD.
 *
 * Test traffic may go only to loopback and the testbed's ranges
 * (127.0.0.0/8, ::1, 198.18.0.0/15, 2001:db8::/32): the machines are shared,
 * so a test must never address a network that could be someone else's. Every
 * connect and every addressed send is checked before it reaches the kernel.
 * A call that would put a packet on the wire toward any other address is
 * refused with ENETUNREACH and recorded, with the test it came from, in the
 * file named by ZAVO_DESTGUARD_LOG; scripts/test fails the run when that file
 * is not empty. A destination the namespace has no route to sends nothing, so
 * it is let through to fail by itself (tests of the public fallbacks run in
 * namespaces with no route out). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);
typedef ssize_t (*sendto_fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);
typedef int (*sendmmsg_fn)(int, struct mmsghdr*, unsigned int, int);

static connect_fn real_connect;
static sendto_fn real_sendto;
static sendmsg_fn real_sendmsg;
static sendmmsg_fn real_sendmmsg;

static const char kLabelVar[] = "ZAVO_DESTGUARD_TEST";

/* The test a process belongs to: inherited from the process that started it,
 * or taken from this process's own --gtest_filter argument. */
static void set_label(void) {
  if (getenv(kLabelVar)) return;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return;
  buf[n] = '\0';
  const char* exe = buf;
  for (ssize_t i = 0; i < n;) {
    const char* arg = buf + i;
    if (strncmp(arg, "--gtest_filter=", 15) == 0) {
      char label[8192 + 16];
      const char* base = strrchr(exe, '/');
      snprintf(label, sizeof label, "%s %s", base ? base + 1 : exe, arg + 15);
      setenv(kLabelVar, label, 0);
      return;
    }
    i += (ssize_t)strlen(arg) + 1;
  }
}

__attribute__((constructor)) static void destguard_init(void) {
  real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");
  real_sendto = (sendto_fn)dlsym(RTLD_NEXT, "sendto");
  real_sendmsg = (sendmsg_fn)dlsym(RTLD_NEXT, "sendmsg");
  real_sendmmsg = (sendmmsg_fn)dlsym(RTLD_NEXT, "sendmmsg");
  set_label();
}

static int v4_allowed(uint32_t host_order) {
  if ((host_order >> 24) == 127) return 1;                   /* 127.0.0.0/8 */
  if ((host_order & 0xFFFE0000u) == 0xC6120000u) return 1;   /* 198.18.0.0/15 */
  if (host_order == 0) return 1;                             /* 0.0.0.0 means this host */
  return 0;
}

static int allowed(const struct sockaddr* sa, socklen_t len) {
  if (!sa || len < sizeof(sa_family_t)) return 1;
  if (sa->sa_family == AF_INET) {
    if (len < sizeof(struct sockaddr_in)) return 1; /* the kernel refuses it */
    return v4_allowed(ntohl(((const struct sockaddr_in*)sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    if (len < sizeof(struct sockaddr_in6)) return 1;
    const struct in6_addr* a = &((const struct sockaddr_in6*)sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_UNSPECIFIED(a)) return 1;
    if (a->s6_addr[0] == 0x20 && a->s6_addr[1] == 0x01 && a->s6_addr[2] == 0x0d && a->s6_addr[3] == 0xb8) return 1;
    if (IN6_IS_ADDR_V4MAPPED(a)) {
      uint32_t v4;
      memcpy(&v4, &a->s6_addr[12], 4);
      return v4_allowed(ntohl(v4));
    }
    return 0;
  }
  return 1; /* Unix, netlink, packet sockets: not network destinations */
}

/* Whether this network namespace has a route toward the address: connecting
 * a fresh datagram socket looks the route up and sends nothing. */
static int routable(const struct sockaddr* sa, socklen_t len) {
  int fd = socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct sockaddr_storage copy;
  memset(&copy, 0, sizeof copy);
  memcpy(&copy, sa, len < sizeof copy ? len : sizeof copy);
  if (sa->sa_family == AF_INET) ((struct sockaddr_in*)&copy)->sin_port = htons(9);
  else ((struct sockaddr_in6*)&copy)->sin6_port = htons(9);
  int saved = errno;
  int r = real_connect(fd, (const struct sockaddr*)&copy, len);
  int err = errno;
  close(fd);
  errno = saved;
  return r == 0 || (err != ENETUNREACH && err != EHOSTUNREACH);
}

static void record(const struct sockaddr* sa, const char* call) {
  char addr[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) inet_ntop(AF_INET, &((const struct sockaddr_in*)sa)->sin_addr, addr, sizeof addr);
  else inet_ntop(AF_INET6, &((const struct sockaddr_in6*)sa)->sin6_addr, addr, sizeof addr);
  const char* label = getenv(kLabelVar);
  char line[8192 + 256];
  int n = snprintf(line, sizeof line, "%s\t%s\t%s\tpid %d\n", label ? label : "(unknown test)", call, addr, (int)getpid());
  if (n < 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  const char* path = getenv("ZAVO_DESTGUARD_LOG");
  if (path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, line, (size_t)n);
      (void)w;
      close(fd);
    }
  }
  ssize_t w = write(2, "destination guard: refused ", 27);
  w = write(2, line, (size_t)n);
  (void)w;
}

/* 0 when the call may go on; -1 with errno set when it is refused. */
static int check(const struct sockaddr* sa, socklen_t len, const char* call) {
  if (allowed(sa, len) || !routable(sa, len)) return 0;
  record(sa, call);
  errno = ENETUNREACH;
  return -1;
}

int connect(int fd, const struct sockaddr* sa, socklen_t len) {
  if (!real_connect) destguard_init();
  if (check(sa, len, "connect") != 0) return -1;
  return real_connect(fd, sa, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* sa, socklen_t len) {
  if (!real_sendto) destguard_init();
  if (check(sa, len, "sendto") != 0) return -1;
  return real_sendto(fd, buf, n, flags, sa, len);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  if (!real_sendmsg) destguard_init();
  if (msg && check((const struct sockaddr*)msg->msg_name, msg->msg_namelen, "sendmsg") != 0) return -1;
  return real_sendmsg(fd, msg, flags);
}

int sendmmsg(int fd, struct mmsghdr* v, unsigned int n, int flags) {
  if (!real_sendmmsg) destguard_init();
  for (unsigned int i = 0; v && i < n; ++i) {
    if (check((const struct sockaddr*)v[i].msg_hdr.msg_name, v[i].msg_hdr.msg_namelen, "sendmmsg") != 0) {
      return i ? (int)i : -1;
    }
  }
  return real_sendmmsg(fd, v, n, flags);
}
