// Worker pipe: how other threads talk to a session's worker thread.
//
// A message is a 16-byte header (type, payload length) and at most 2,032
// payload bytes. Every message is shorter than PIPE_BUF, so one write puts
// it into the pipe whole or not at all: a full pipe fails the write (-1) and
// nothing of the message is in the pipe. The reader keeps a message that a
// read cut at its end and completes it with the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <tunnel_commands/dispatcher.hpp>

struct context;

namespace zavo::zavolib {

inline constexpr std::size_t MAX_INTERNAL_MSG_LENGTH = 2048;

enum internal_msg_type : uint32_t { INTERNAL_MSG_LOCAL = 0, INTERNAL_MSG_TUN_CMD = 1 };

struct internal_msg {
  uint32_t type;
  uint32_t reserved;
  uint64_t length;  // payload bytes that follow
};
static_assert(sizeof(internal_msg) == 16);
inline constexpr std::size_t kMaxInternalPayload = MAX_INTERNAL_MSG_LENGTH - sizeof(internal_msg);

// Kinds of local messages (payload: 32-bit kind, then its data).
enum local_msg_kind : uint32_t {
  LOCAL_MSG_STOP = 0,
  LOCAL_MSG_SERVER_NOT_RESPONDING = 1,
  LOCAL_MSG_DATA_FOR_REMOTE = 2,
  LOCAL_MSG_RECONNECT = 3,
  LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR = 4,
  LOCAL_MSG_WITH_CB = 5,
  LOCAL_MSG_SUSPEND = 6,
  LOCAL_MSG_RESUME = 7,
  LOCAL_MSG_POSTURE_REPORT_FAILED = 8,
  LOCAL_MSG_START_PCAP_REC = 9,
  LOCAL_MSG_STOP_PCAP_REC = 10,
  LOCAL_MSG_ENTERED_AUTH_STATE = 11,
  LOCAL_MSG_DETECTED_NETWORKS_SEND = 12,
  LOCAL_MSG_REQUEST_CONFIG_UPDATE = 13,
};

using local_msg_fn = void (*)(void* arg);

// Writes one message with one write. 0, or -1 when the pipe is full or the
// write failed (then nothing of the message is in the pipe).
int dispatch_internal_msg_to_worker_thread(int pipe_write_fd, uint32_t type, std::span<const uint8_t> payload);
int dispatch_local_msg_to_worker_thread(int pipe_write_fd, uint32_t kind, std::span<const uint8_t> data = {});
// MSG_WITH_CB: the worker calls fn(arg).
int dispatch_callback_to_worker_thread(int pipe_write_fd, local_msg_fn fn, void* arg);

// A prepared tunnel-command request for the worker to send; with a time-out
// the callback (moved to the worker) gets the response or the time-out.
int dispatch_tun_cmd_v2_msg_to_worker_thread(int pipe_write_fd, const commands::OutgoingRequest& request,
                                             uint32_t timeoutSec, commands::ResponseCallback* callback);

// A message read from the pipe that will not be handled: a tunnel-command
// request is completed as failed (its callback is told, then freed), the rest
// is dropped.
void drop_worker_message(uint32_t type, std::span<const uint8_t> payload);

// The worker's side. read() drains what the pipe holds and hands each whole
// message to the handler; a message cut by a read waits for the rest.
class WorkerPipeReader {
 public:
  // Returns non-zero to stop the walk (the value is returned by read()).
  using Handler = std::function<int(uint32_t type, std::span<const uint8_t> payload)>;

  // 0 after the messages available (or a handler's non-zero result), or
  // ERR_INTERNAL when the stream holds a header no writer produces.
  int read(int pipe_read_fd, const Handler& handler);
  // Drops everything read and not yet handled, and what the pipe holds
  // (drop_worker_message for each whole message).
  void flush(int pipe_read_fd);
  std::size_t pendingBytes() const { return used_; }

 private:
  static constexpr std::size_t kBufSize = 8192;
  uint8_t buf_[kBufSize];
  std::size_t used_ = 0;
};

}  // namespace zavo::zavolib
