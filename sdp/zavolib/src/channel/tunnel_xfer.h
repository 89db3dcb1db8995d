/* Tunnel messages over the secure channel: an 8-byte little-endian header
 * (type, sequence, payload length) and 1..8,184 payload bytes. One DTLS
 * record carries one message; over TLS messages follow each other.
 *
 * A TCP message that arrives in pieces is kept in the context's read state
 * across calls: tunnel_read returns ERR_NO_MORE_DATA until the rest is there,
 * so the worker goes back to waiting instead of spinning. Log module "zavoloop". */
#ifndef ZAVOLIB_TUNNEL_XFER_H
#define ZAVOLIB_TUNNEL_XFER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct context;

#define TUNNEL_MSG_TYPE_COMMAND 250
#define TUNNEL_MSG_TYPE_FEC 251
#define TUNNEL_MSG_TYPE_COMMAND_OLD 253
#define TUNNEL_MSG_TYPE_DATA 254
#define TUNNEL_MSG_TYPE_CONTROL 255
#define TUNNEL_HEADER_SIZE 8
#define MAX_DATA_MSG_SIZE 8184
#define MAX_TUNNEL_MSG_SIZE (TUNNEL_HEADER_SIZE + MAX_DATA_MSG_SIZE)
#define TUNNEL_WIRE_PACKET 1472

#pragma pack(push, 1)
struct tunnel_msg_header {
  uint16_t type;
  uint16_t seq;
  uint32_t length;
};
#pragma pack(pop)

struct tunnel_read_state {
  int32_t read_error;
  uint32_t bytes;      /* bytes of the message read so far */
  uint32_t wire_bytes; /* bytes read from the socket for this message */
  uint32_t expected;   /* TCP: bytes wanted before the message is complete (0: none in progress) */
  void* timing;        /* ReadTimingInfo of UDP reads */
  uint8_t msg[MAX_TUNNEL_MSG_SIZE];
};

typedef int (*tunnel_msg_handler_t)(struct context* ctx, void* caller_state, struct tunnel_read_state* rs);
typedef bool (*tunnel_stop_test_t)(struct context* ctx, void* caller_state, long wait_sec, long wait_usec,
                                   long total_sec, long total_usec);

int tunnel_send_raw(struct context* ctx, const void* bytes, uint32_t len);
int tunnel_send_encapsulated(struct context* ctx, const void* msg, uint32_t len);
/* The handler's result, ERR_NO_MORE_DATA (78) when no whole message is
 * there yet, or a positive error code (ERR_SSL ends a broken TCP stream,
 * ERR_DTLS_RESET after the PoP's reset record). */
int tunnel_read(struct context* ctx, void* caller_state, tunnel_msg_handler_t handler);
int tunnel_read_blocking_until(struct context* ctx, void* caller_state, tunnel_msg_handler_t handler,
                               tunnel_stop_test_t stop, uint32_t interval_us);
void tunnel_reset_membuf_error_count(struct context* ctx);
/* Forgets a partly read message (new connection). */
void tunnel_read_reset(struct context* ctx);

#ifdef __cplusplus
}
#endif
#endif
