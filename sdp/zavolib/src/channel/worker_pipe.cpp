#include "channel/worker_pipe.hpp"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

static_assert(MAX_INTERNAL_MSG_LENGTH <= PIPE_BUF, "a worker message must be written atomically");

int dispatch_internal_msg_to_worker_thread(int fd, uint32_t type, std::span<const uint8_t> payload) {
  ZAVO_ASSERT(payload.size() <= kMaxInternalPayload, "sizeof(struct internal_msg) + length <= MAX_INTERNAL_MSG_LENGTH");
  uint8_t msg[MAX_INTERNAL_MSG_LENGTH];
  internal_msg h{type, 0, payload.size()};
  std::memcpy(msg, &h, sizeof h);
  if (!payload.empty()) std::memcpy(msg + sizeof h, payload.data(), payload.size());
  const size_t total = sizeof h + payload.size();
  ssize_t w;
  do {
    w = ::write(fd, msg, total);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    ZLOG(zavoloop, 3, "pipe_write err:%d, errno=%d", static_cast<int>(w), errno);
    return -1;
  }
  if (static_cast<size_t>(w) != total) {
    // Cannot happen for a pipe below PIPE_BUF; the reader would see a torn
    // stream, so say so loudly.
    ZLOG(zavoloop, 4, "*** pipe_write wanted to write %zu, but wrote only %d ***", total, static_cast<int>(w));
    return -1;
  }
  ZLOG(zavoloop, 0, "dispatched internal msg to worker thread pipe, total size=%lu, written=%d",
       static_cast<unsigned long>(total), static_cast<int>(w));
  return 0;
}

int dispatch_local_msg_to_worker_thread(int fd, uint32_t kind, std::span<const uint8_t> data) {
  ZAVO_ASSERT(data.size() + 4 <= kMaxInternalPayload, "local message data too long");
  if (kind > 14) ZLOG(zavoloop, 4, "*********** dispatch_local_msg_to_worker_thread wrong type! check this!");
  uint8_t p[kMaxInternalPayload];
  std::memcpy(p, &kind, 4);
  if (!data.empty()) std::memcpy(p + 4, data.data(), data.size());
  return dispatch_internal_msg_to_worker_thread(fd, INTERNAL_MSG_LOCAL, {p, data.size() + 4});
}

int dispatch_callback_to_worker_thread(int fd, local_msg_fn fn, void* arg) {
  uint8_t d[2 * sizeof(void*)];
  std::memcpy(d, &fn, sizeof fn);
  std::memcpy(d + sizeof fn, &arg, sizeof arg);
  return dispatch_local_msg_to_worker_thread(fd, LOCAL_MSG_WITH_CB, d);
}

int dispatch_tun_cmd_v2_msg_to_worker_thread(int fd, const commands::OutgoingRequest& req, uint32_t timeoutSec,
                                             commands::ResponseCallback* callback) {
  // Layout read by the worker: correlation id, command id, time-out (32-bit
  // each), the callback holder, then the encapsulated command.
  uint8_t p[kMaxInternalPayload];
  void* holder = callback;
  const size_t head = 12 + sizeof holder;
  if (req.message.size() > kMaxInternalPayload - head) return -1;
  std::memcpy(p, &req.correlationId, 4);
  std::memcpy(p + 4, &req.commandId, 4);
  std::memcpy(p + 8, &timeoutSec, 4);
  std::memcpy(p + 12, &holder, sizeof holder);
  std::memcpy(p + head, req.message.data(), req.message.size());
  return dispatch_internal_msg_to_worker_thread(fd, INTERNAL_MSG_TUN_CMD, {p, head + req.message.size()});
}

int WorkerPipeReader::read(int fd, const Handler& handler) {
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd, buf_ + used_, kBufSize - used_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;  // empty (EAGAIN) or closed
    used_ += static_cast<size_t>(n);
    size_t off = 0;
    int result = 0;
    while (used_ - off >= sizeof(internal_msg)) {
      internal_msg h;
      std::memcpy(&h, buf_ + off, sizeof h);
      if (h.length > kMaxInternalPayload) {
        ZLOG(zavoloop, 4, "buffer overrun");
        used_ = 0;
        return ERR_INTERNAL;
      }
      const size_t whole = sizeof h + static_cast<size_t>(h.length);
      if (used_ - off < whole) break;  // the rest comes with the next read
      result = handler(h.type, {buf_ + off + sizeof h, static_cast<size_t>(h.length)});
      off += whole;
      if (result != 0) break;
    }
    std::memmove(buf_, buf_ + off, used_ - off);
    used_ -= off;
    if (result != 0) return result;
  }
}

void drop_worker_message(uint32_t type, std::span<const uint8_t> payload) {
  void* holder = nullptr;
  if (type != INTERNAL_MSG_TUN_CMD || payload.size() < 12 + sizeof holder) return;
  uint32_t corr = 0;
  std::memcpy(&corr, payload.data(), 4);
  std::memcpy(&holder, payload.data() + 12, sizeof holder);
  auto* cb = static_cast<commands::ResponseCallback*>(holder);
  if (cb == nullptr) return;
  ZLOG(zavoloop, 2, "tun cmd v2 corr_id=%u dropped before it was sent", corr);
  if (*cb) (*cb)(corr, true, nullptr);
  delete cb;
}

void WorkerPipeReader::flush(int fd) {
  // Whole messages first, so that no request's callback is lost with them.
  read(fd, [](uint32_t type, std::span<const uint8_t> payload) {
    drop_worker_message(type, payload);
    return 0;
  });
  uint8_t tmp[kBufSize];
  ssize_t n;
  while ((n = ::read(fd, tmp, sizeof tmp)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) ZLOG(zavoloop, 1, "read %d bytes from worker read pipe to temp buffer", static_cast<int>(n));
  }
  used_ = 0;
}

}  // namespace zavo::zavolib
