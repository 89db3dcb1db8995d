/* The library's own DNS client: a hand-built request sent over UDP to up to
 * 50 targets at once (one socket each), one shared time-out, the round-trip
 * time of every target, and a strict parser of the answers.
 *
 * Every request carries a random transaction id; an answer is accepted only
 * when its id, its QR bit and its question (name, type, class) match the
 * request, otherwise it is dropped and the socket keeps waiting. The parser
 * refuses forward or looping compression pointers and any length that runs
 * past the message. */
#ifndef ZAVOLIB_ZAVO_DNS_H
#define ZAVOLIB_ZAVO_DNS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_QUERIES 50
#define MAX_DNS_PROBE_RETRIES 8
#define DNS_MAX_ANSWERS 30
#define DNS_MAX_CNAME_LABELS 50
#define DNS_BUFFER_SIZE 8192
#define DNS_HEADER_SIZE 12

#define DNS_RR_TYPE__A 1
#define DNS_RR_TYPE__CNAME 5
#define DNS_RR_TYPE__TXT 16
#define DNS_RR_TYPE__AAAA 28
#define DNS_CLASS_IN 1

struct dns_label {
  uint8_t len;
  const uint8_t* data; /* points into the response */
};

/* One parsed answer record. Pointers point into the response buffer and are
 * valid only while it lives (during the answer callback). */
struct dns_answer_rr {
  uint32_t type;
  uint32_t ipv4; /* A: network byte order */
  const char* txt; /* TXT: first character-string (not terminated) */
  uint32_t txt_len;
  struct dns_label labels[DNS_MAX_CNAME_LABELS]; /* CNAME */
  uint32_t num_labels;
  uint32_t labels_total_len; /* labels plus their length bytes */
};

/* One answer record as it sits in the message. */
struct dns_raw_rr {
  uint16_t type;
  uint16_t cls;
  uint32_t ttl;
  uint16_t rdlength;
  const uint8_t* rdata;
};

struct dns_question {
  const uint8_t* name; /* wire form, inside the response */
  uint16_t qtype;
  uint16_t qclass;
};

/* Answer callback: target index, target (NULL when nothing was opened), RTT
 * in ms (-1 when nothing was sent), records or NULL, their count, user data,
 * socket or -1. */
typedef void (*zavo_dns_answer_cb)(int index, const struct sockaddr_storage* addr, int rtt_ms,
                                   const struct dns_answer_rr* answers, int count, void* user, int fd);
typedef void (*zavo_dns_better_rtt_cb)(int index, const struct sockaddr_storage* addr, int rtt_ms, void* user);

struct dns_retry_tracking {
  int32_t best_rtt_ms; /* -1 = none */
  uint8_t rounds;      /* rounds that reached this target */
  bool has_valid;
  int32_t round_rtt_ms[MAX_DNS_PROBE_RETRIES];
  bool round_valid[MAX_DNS_PROBE_RETRIES];
};

/* The end of the request, or NULL when the buffer is smaller than the
 * name's length plus 22 or the name has an empty or over-long label. */
uint8_t* create_dns_request_packet(uint8_t* buf, size_t size, const char* name, uint16_t id, uint16_t type,
                                   bool recursion_desired);

/* 0 or -ERR_UNKNOWN. out must hold DNS_MAX_ANSWERS records. */
int parse_dns_response(const uint8_t* resp, size_t len, struct dns_answer_rr* out, int* out_count);
/* Number of answers read (at most max), 0 on any malformed field. */
int dns_parse_incoming_answer(const uint8_t* resp, const uint8_t* end, struct dns_question* question,
                              struct dns_raw_rr* answers, int max);
/* 1 and *out, or 0. */
int dns_parse_rr(const uint8_t* resp, const struct dns_raw_rr* rr, const uint8_t* end, struct dns_answer_rr* out);

/* True when resp answers the request: QR set, same id, one question equal to
 * name/type/IN (names compared without case). */
bool dns_response_matches(const uint8_t* resp, size_t len, uint16_t id, const char* name, uint16_t type);

/* True for a target inside the PoP service range (its dotted text agrees in
 * its first 10 characters with the first PoP service address): such targets
 * are never sent status queries or probes. */
bool zavo_dns_skip_service_target(const struct sockaddr_storage* target);

/* Random 16-bit transaction id from the kernel's generator. */
uint16_t zavo_dns_random_id(void);

/* 0 (also when some targets never answered), -ERR_DNS_NETWORK_UNREACHABLE,
 * -ERR_DNS_QUERY_SEND_FAILED, -ERR_DNS_RESPONSE_WAIT_FAILED or
 * -ERR_USER_INTERRUPTED. bind_addr: local address to send from, or NULL. */
int zavo_dns_query(const struct sockaddr_storage* targets, int count, const char* name, uint16_t type,
                   uint32_t timeout_sec, zavo_dns_answer_cb cb, bool random_ports,
                   const struct sockaddr_storage* bind_addr, void* user);

/* The last round's result, or -ERR_UNKNOWN for bad arguments. The caller's
 * answer callback runs at most once per target. */
int zavo_dns_query_with_retries(const struct sockaddr_storage* targets, int count, const char* name, uint16_t type,
                                uint32_t timeout_sec, uint8_t max_retries, zavo_dns_answer_cb cb,
                                zavo_dns_better_rtt_cb better_cb, bool random_ports,
                                const struct sockaddr_storage* bind_addr, void* user,
                                struct dns_retry_tracking* out_tracking);

#ifdef __cplusplus
}
#endif
#endif
