/* Operating-system layer: transport sockets to a PoP, staleness of a
 * connected datagram socket, threads, locks, condition variables and the
 * readiness wait of the worker loop. Log module "zavoos".
 *
 * Linux notes: the readiness wait uses poll() (select() breaks with
 * descriptors of 1024 and more); a stream connect has an explicit overall
 * deadline (ZAVO_TCP_CONNECT_DEADLINE_MS) besides the stop flag checked every
 * 500 ms; sends use MSG_NOSIGNAL / SO_NOSIGPIPE-free paths so that a closed
 * peer never raises SIGPIPE. */
#ifndef ZAVOLIB_ZAVO_OS_H
#define ZAVOLIB_ZAVO_OS_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct context;

#define ZAVO_TCP_CONNECT_SLICE_MS 500
#define ZAVO_TCP_CONNECT_DEADLINE_MS 5000

/* Readiness mask of zavo_os_poll. */
#define ZAVO_POLL_SOCKET 1
#define ZAVO_POLL_PIPE 2
#define ZAVO_POLL_TUNNEL 4

void zavo_os_init(void);
void zavo_set_current_thread_name(const char* name);
FILE* zavo_os_fopen_utf8(const char* path, const char* mode);
int zavo_os_truncate(int fd, off_t length);
int zavo_os_unlink(const char* path);

void set_socket_blocking_mode(int fd, bool blocking);
void set_non_blocking_socket(int fd);
/* Binds the socket to an interface (SO_BINDTODEVICE): traffic leaves through
 * it whatever the routing table says (used to send outside the tunnel). */
int zavo_bind_to_device(int fd, const char* ifname);

/* 0 and *out, or -ERR_SOCKET / -ERR_NETWORK_UNREACHABLE. With a source
 * address the socket is also bound to the interface that holds it. */
int socket_setup_udp_ex(const struct sockaddr_storage* remote, uint16_t local_port,
                        const struct sockaddr_storage* source, int* out);
int socket_setup_udp(const struct sockaddr_storage* remote, uint16_t local_port, int* out);
/* Non-blocking connect, ended by the context's interrupt flag (checked every
 * 500 ms: -ERR_USER_INTERRUPTED) or by the overall deadline (-ERR_SOCKET).
 * A local port binds the wildcard of the remote's family. ctx may be NULL. */
int socket_setup_tcp(const struct sockaddr_storage* remote, uint16_t local_port, struct context* ctx, int* out);
/* Same with an explicit deadline (tests, probes). */
int socket_setup_tcp_deadline(const struct sockaddr_storage* remote, uint16_t local_port, struct context* ctx,
                              int* out, uint32_t deadline_ms);

const char* get_socket_err_desc(int err);
int socket_local_addr_is_stale(int fd, const struct sockaddr_storage* recorded_peer);
int socket_local_addr_interface_name(const struct sockaddr_storage* local, char* buf, size_t size);

/* Background thread record. */
struct zavo_thread {
  pthread_t handle;
  uint8_t has_handle;
  uint8_t running; /* set by zavo_start_thread, cleared by the body as its last step */
  uint32_t id;
  void* arg;
};
typedef void* (*zavo_thread_fn)(void* record);

int zavo_start_thread(struct zavo_thread* t, zavo_thread_fn fn, void* arg, const char* label);
void zavo_close_thread(struct zavo_thread* t, bool force);
/* The body's last step: marks the record reusable. */
void zavo_thread_finished(struct zavo_thread* t);

int zavo_os_lock_init(pthread_mutex_t* m);
int zavo_os_lock_destroy(pthread_mutex_t* m);
int zavo_os_lock_lock(pthread_mutex_t* m);
int zavo_os_lock_unlock(pthread_mutex_t* m);
/* Condition variables run on the monotonic clock, so that setting the wall
 * clock never shortens or stretches a wait. */
int zavo_cv_init(pthread_cond_t* cv);
int zavo_cv_destroy(pthread_cond_t* cv);
int zavo_cv_broadcast(pthread_cond_t* cv);
int zavo_cv_wait(pthread_cond_t* cv, pthread_mutex_t* m, uint32_t seconds);

int zavo_os_poll_init(struct context* ctx, void* unused);
void zavo_os_poll_cleanup(struct context* ctx, void* unused);
/* Readiness of the transport socket, the worker pipe and the local tunnel
 * descriptor; 0 on time-out, -1 on error. A negative time-out waits forever. */
int zavo_os_poll(struct context* ctx, int timeout_ms);

/* send() that never raises SIGPIPE. */
ssize_t zavo_os_send(int fd, const void* buf, size_t len);

#ifdef __cplusplus
}
#endif
#endif
