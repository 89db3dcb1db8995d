/* DTLS worker probes: bare ClientHello records sent from many local ports to
 * one PoP; each HelloVerifyRequest answer names, in its cookie, the PoP
 * worker thread that handled that local port and the worker's load. */
#ifndef ZAVOLIB_ZAVO_DTLS_QUERY_H
#define ZAVOLIB_ZAVO_DTLS_QUERY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PUNCHING_MAX_QUERIES 50
#define DTLS_PROBE_SIZE 78
#define DTLS_HVR_COOKIE_OLD 22
#define DTLS_HVR_COOKIE_NEW 24

/* The parsed HelloVerifyRequest cookie: 16 opaque bytes, then the worker
 * thread id (little-endian), the client's address as the PoP saw it and, in
 * 24-byte cookies, the worker's load (little-endian). */
struct hello_verify_answer {
  uint8_t opaque[16];
  uint16_t thread_id;
  uint8_t client_addr[4];
  uint16_t load;
  bool has_load; /* false for 22-byte cookies */
};

typedef void (*zavo_dtls_query_cb)(int index, const struct sockaddr_storage* addr, int ms,
                                   const struct hello_verify_answer* answer, int answered, void* user, int fd);

/* The end of the 78-byte record, or NULL when size < 78. */
uint8_t* create_client_hello_packet(uint8_t* buf, size_t size, uint8_t probe_marker, uint8_t wanted_worker);
/* 0 (and *answered = 1), -1 not a HelloVerifyRequest, -2 too short, -3 length
 * does not match the cookie length, -4 cookie length not 22 or 24. */
int parse_hello_verify(const uint8_t* rec, size_t len, struct hello_verify_answer* out, int* answered);
/* 0 (also when some probes got no answer), -ERR_OS or -ERR_USER_INTERRUPTED. */
int zavo_dtls_query(const struct sockaddr_storage* targets, int count, uint32_t timeout_sec, zavo_dtls_query_cb cb,
                    bool random_ports, void* user, uint8_t probe_marker, int wanted_worker);

#ifdef __cplusplus
}
#endif
#endif
