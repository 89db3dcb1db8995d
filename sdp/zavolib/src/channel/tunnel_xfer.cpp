// Tunnel message framing over the secure channel.
#include "channel/tunnel_xfer.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "channel/zavo_ssl.hpp"

using zavo::zavolib::ReadTimingInfo;

namespace {

ReadTimingInfo g_timing;  // one tunnel per process

void count_rx(context* ctx, int payload, int wire) {
  if (payload > 0) ctx->rx_bytes += static_cast<uint64_t>(payload);
  if (wire > 0) {
    ctx->rx_wire_bytes += static_cast<uint64_t>(wire);
    ctx->rx_pkts += static_cast<uint32_t>(wire / TUNNEL_WIRE_PACKET + 1);
  }
}

// Interrupt and suspend checks before a retry sleep; 0 to go on.
int retry_gate(context* ctx) {
  if (ctx->interrupt != nullptr && ctx->interrupt->isSet()) {
    ZLOG(zavoloop, 4, "user interrupted, stop loop");
    return ERR_USER_INTERRUPTED;
  }
  if (ctx->suspended.load()) {
    ZLOG(zavoloop, 3, "suspended, stop loop");
    return ERR_SUSPEND_LOOP;
  }
  return 0;
}

int finish_with_error(context* ctx, int read_error, int result) {
  auto& rs = ctx->read_state;
  rs.expected = 0;
  rs.bytes = 0;
  switch (read_error) {
    case zavo::zavolib::READ_ERR_NO_DATA:
      ZLOG(zavoloop, 0, "No data");
      return ERR_NO_MORE_DATA;
    case zavo::zavolib::READ_ERR_SYSCALL_FATAL: {
      ZLOG(zavoloop, 4, "fatal ssl error, aborting (TCP), read_error=%d", read_error);
      char event[64];
      std::snprintf(event, sizeof event, "ssl_error_syscall_fatal_read_error_%d", read_error);
      zavo::zavolib::reportStep(ctx, "TunnelRead", "tunnel_read", event, ERR_SSL);
      return ERR_SSL;
    }
    case zavo::zavolib::READ_ERR_DTLS_RESET:
      zavo::zavolib::reportStep(ctx, "TunnelRead", "tunnel_read", "dtls_reset_by_peer", ERR_DTLS_RESET);
      return ERR_DTLS_RESET;
    case zavo::zavolib::READ_ERR_CORRUPT:
      if (ctx->ssl->isTcp()) {
        zavo::zavolib::reportStep(ctx, "TunnelRead", "tunnel_read", "tcp_corrupt_message_aborting", ERR_SSL);
        return ERR_SSL;
      }
      return 0;
    default:
      ZLOG(zavoloop, 3, "Tunnel read error is %d, return res: %d", read_error, result);
      return result;
  }
}

// Reads until rs.bytes reaches rs.expected. 0 when complete, 78 when the
// rest has not arrived yet (progress kept), or 11 / 12.
int read_more(context* ctx) {
  auto& rs = ctx->read_state;
  while (rs.bytes < rs.expected) {
    if (ctx->interrupt != nullptr && ctx->interrupt->isSet()) return ERR_USER_INTERRUPTED;
    int wire = 0, rerr = 0;
    const int n = ctx->ssl->read(rs.msg + rs.bytes, static_cast<int>(rs.expected - rs.bytes), &wire, &rerr, nullptr);
    if (wire > 0) rs.wire_bytes += static_cast<uint32_t>(wire);
    if (n < 0) {
      rs.read_error = rerr;
      if (rerr == zavo::zavolib::READ_ERR_NO_DATA) return ERR_NO_MORE_DATA;
      ZLOGF(zavoloop, 4, "tunnel_read_x_bytes_from_stream", "zavo_ssl_read returned with an unexpected error=%d", rerr);
      return ERR_UNKNOWN;
    }
    ZAVO_ASSERT(rs.bytes + static_cast<uint32_t>(n) <= rs.expected, "already_read == total_bytes");
    rs.bytes += static_cast<uint32_t>(n);
    count_rx(ctx, n, wire);
  }
  return 0;
}

int read_tcp(context* ctx, void* caller_state, tunnel_msg_handler_t handler) {
  auto& rs = ctx->read_state;
  if (rs.expected == 0) {
    rs.read_error = 0;
    rs.bytes = 0;
    rs.wire_bytes = 0;
    rs.timing = nullptr;
    rs.expected = TUNNEL_HEADER_SIZE;
  }
  int r = read_more(ctx);
  if (r == ERR_NO_MORE_DATA) return ERR_NO_MORE_DATA;  // partial message kept
  if (r != 0) return finish_with_error(ctx, rs.read_error, r);
  if (rs.expected == TUNNEL_HEADER_SIZE) {
    tunnel_msg_header h;
    std::memcpy(&h, rs.msg, sizeof h);
    if (h.length == 0 || h.length > MAX_DATA_MSG_SIZE) {
      ZLOGF(zavoloop, 3, "tunnel_read_TCP", "Got corrupted packet");
      rs.read_error = zavo::zavolib::READ_ERR_CORRUPT;
      return finish_with_error(ctx, rs.read_error, ERR_SSL);
    }
    rs.expected = TUNNEL_HEADER_SIZE + h.length;
    r = read_more(ctx);
    if (r == ERR_NO_MORE_DATA) return ERR_NO_MORE_DATA;
    if (r != 0) return finish_with_error(ctx, rs.read_error, r);
  }
  rs.expected = 0;  // complete: the next read starts a new message
  return handler(ctx, caller_state, &rs);
}

int read_udp(context* ctx, void* caller_state, tunnel_msg_handler_t handler) {
  auto& rs = ctx->read_state;
  rs.read_error = 0;
  rs.bytes = 0;
  rs.wire_bytes = 0;
  rs.expected = 0;
  std::memset(rs.msg, 0, TUNNEL_HEADER_SIZE);
  g_timing = {};
  rs.timing = &g_timing;
  int wire = 0, rerr = 0;
  const int n = ctx->ssl->read(rs.msg, MAX_TUNNEL_MSG_SIZE, &wire, &rerr, &g_timing);
  if (n < 0) {
    rs.read_error = rerr;
    if (rerr == zavo::zavolib::READ_ERR_NO_DATA) {
      ZLOG(zavoloop, 0, "No data");
      return ERR_NO_MORE_DATA;
    }
    if (rerr != zavo::zavolib::READ_ERR_DTLS_RESET && rerr != zavo::zavolib::READ_ERR_SYSCALL_FATAL) {
      ZLOG(zavoloop, 4, "zavo_ssl_read returned with an unexpected error=%d", rerr);
    }
    return finish_with_error(ctx, rerr, ERR_UNKNOWN);
  }
  tunnel_msg_header h;
  std::memcpy(&h, rs.msg, sizeof h);
  if (n < TUNNEL_HEADER_SIZE || static_cast<uint64_t>(h.length) + TUNNEL_HEADER_SIZE != static_cast<uint64_t>(n)) {
    ZLOGF(zavoloop, 4, "tunnel_read_UDP", "Got a corrupted message");
    return 0;
  }
  rs.bytes = static_cast<uint32_t>(n);
  rs.wire_bytes = static_cast<uint32_t>(wire > 0 ? wire : 0);
  count_rx(ctx, n, wire);
  return handler(ctx, caller_state, &rs);
}

}  // namespace

extern "C" {

void tunnel_read_reset(struct context* ctx) {
  ctx->read_state.expected = 0;
  ctx->read_state.bytes = 0;
  ctx->read_state.read_error = 0;
}

void tunnel_reset_membuf_error_count(struct context* ctx) { ctx->consecutive_membuf_errors = 0; }

int tunnel_send_raw(struct context* ctx, const void* bytes, uint32_t len) {
  static constexpr int kEnobufsSleepMs[] = {120, 160, 190, 230};
  static constexpr int kWantWriteSleepMs[] = {50, 100, 150, 200};
  int wire = 0, tls_error = 0;
  int n = ctx->ssl->write(bytes, static_cast<int>(len), &wire, &tls_error);
  for (int retry = 0; n == -55 && retry < 4; ++retry) {
    if (const int g = retry_gate(ctx)) return g;
    ZLOG(zavoloop, 1, "err_55: sleep and retry to send the packet. Retry:%d", retry + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(kEnobufsSleepMs[retry]));
    n = ctx->ssl->write(bytes, static_cast<int>(len), &wire, &tls_error);
  }
  const bool retry_want_write = ctx->ssl->isTcp() ? ctx->ssl_want_write_retry_tcp : ctx->ssl_want_write_retry_udp;
  if (retry_want_write && n == 0 && tls_error == SSL_ERROR_WANT_WRITE) {
    for (int attempt = 1; attempt <= 4 && n == 0 && tls_error == SSL_ERROR_WANT_WRITE; ++attempt) {
      if (const int g = retry_gate(ctx)) return g;
      const int ms = kWantWriteSleepMs[attempt - 1];
      ZLOG(zavoloop, 4, "SSL_ERROR_WANT_WRITE: socket send buffer full, sleeping %d ms and retrying (attempt %d/%d)",
           ms, attempt, 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      tls_error = 0;
      n = ctx->ssl->write(bytes, static_cast<int>(len), &wire, &tls_error);
    }
    if (n == 0 && tls_error == SSL_ERROR_WANT_WRITE) {
      ZLOG(zavoloop, 4, "SSL_ERROR_WANT_WRITE: Failed to send packet after %d retries, socket send buffer still full", 4);
      return ERR_SOCKET_SEND_BUFFER_FULL;
    }
  }
  if (n == 0) {
    ++ctx->counter_packet_drop;
    zavo_log_emit(&zavo_log_zavoloop, ctx->counter_packet_drop % 100 == 0 ? 3 : 1, __func__, __LINE__,
                  "Write failed but tunnel remains intact (counter_packet_drop=%u, tx_pkts=%u)",
                  ctx->counter_packet_drop, ctx->tx_pkts);
    return ERR_NO_MORE_DATA;
  }
  if (n < 0) {
    ++ctx->counter_err_ssl_write;
    if (n != -55) return ERR_WRITE_TO_REMOTE;
    ++ctx->consecutive_membuf_errors;
    if (ctx->consecutive_membuf_errors < 7) {
      ZLOG(zavoloop, 2, "err_55: Failed to send the packet after %d retries", 4);
      return ERR_MEMBUF;
    }
    ZLOG(zavoloop, 4, "err_55: Failed to send %d consecutive packets after retries, reconnecting",
         ctx->consecutive_membuf_errors);
    return ERR_WRITE_TO_REMOTE;
  }
  if (static_cast<uint32_t>(n) < len) {
    ZLOG(zavoloop, 3, "write error - partial write: %d < %d", n, static_cast<int>(len));
    return 0;
  }
  ctx->consecutive_membuf_errors = 0;
  ctx->tx_bytes += static_cast<uint64_t>(n);
  if (wire > 0) ctx->tx_wire_bytes += static_cast<uint64_t>(wire);
  ++ctx->tx_pkts;
  ZLOG(zavoloop, 0, "sent packet! total bio tx bytes=%lld, packets: %d", static_cast<long long>(ctx->tx_wire_bytes),
       static_cast<int>(ctx->tx_pkts));
  update_traffic_history(&ctx->traffic, 1, static_cast<uint32_t>(wire > 0 ? wire : 0));
  return 0;
}

int tunnel_send_encapsulated(struct context* ctx, const void* msg, uint32_t len) {
  ZLOG(zavoloop, 0, "sending %d payload bytes in encapsulated message",
       static_cast<int>(len >= TUNNEL_HEADER_SIZE ? len - TUNNEL_HEADER_SIZE : 0));
  return tunnel_send_raw(ctx, msg, len);
}

int tunnel_read(struct context* ctx, void* caller_state, tunnel_msg_handler_t handler) {
  ZAVO_ASSERT(handler != nullptr, "read_cb != NULL");
  if (ctx->ssl == nullptr) return ERR_UNKNOWN;
  return ctx->ssl->isTcp() ? read_tcp(ctx, caller_state, handler) : read_udp(ctx, caller_state, handler);
}

int tunnel_read_blocking_until(struct context* ctx, void* caller_state, tunnel_msg_handler_t handler,
                               tunnel_stop_test_t stop, uint32_t interval_us) {
  ZAVO_ASSERT(interval_us != 0, "interval_us != 0");
  ZAVO_ASSERT(ctx->ssl != nullptr && ctx->ssl->getSocket() >= 0, "get_ssl_skt(ctx) >= 0");
  const auto start = std::chrono::steady_clock::now();
  while (ctx->interrupt == nullptr || !ctx->interrupt->isSet()) {
    const auto w0 = std::chrono::steady_clock::now();
    const int w = ctx->ssl->waitForSocketDataAvailable(static_cast<int>(interval_us / 1000));
    if (w < 0) {
      ZLOG(zavoloop, 4, "Failed with poll error=%s", std::strerror(errno));
      return (ctx->interrupt != nullptr && ctx->interrupt->isSet()) ? ERR_USER_INTERRUPTED
                                                                   : ERR_REGISTER_RESPONSE_WAIT_FAILED;
    }
    if (w > 0) {
      const int r = tunnel_read(ctx, caller_state, handler);
      if (r == ERR_NO_MORE_DATA) continue;
      if (r != 0) {
        ZLOG(zavoloop, 4, "tunnel_read failed with error=%s", zavo_get_error_string(r));
        return r;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    const auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(now - w0).count();
    const auto total_us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    if (stop != nullptr && stop(ctx, caller_state, static_cast<long>(wait_us / 1000000),
                                static_cast<long>(wait_us % 1000000), static_cast<long>(total_us / 1000000),
                                static_cast<long>(total_us % 1000000))) {
      return 0;
    }
  }
  ZLOG(zavoloop, 3, "Registration was interrupted by user");
  return ERR_USER_INTERRUPTED;
}

}  // extern "C"
