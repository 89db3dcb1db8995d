#pragma once
// Requests of the client that await a response, matched on correlation id and
// command id together (correlation ids repeat every 64 seconds). Time-outs run
// on the steady clock: the worker loop asks nextDeadline() for its wait and
// calls expire() when it has passed. Worker thread only.

#include <tunnel_commands/envelope.hpp>

#include <protobuf-c/protobuf-c.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>

namespace zavo::zavolib::commands {

// Called with (correlation id, timed out, response message or null). The
// message is valid only during the call.
using ResponseCallback = std::function<void(uint32_t, bool, const ProtobufCMessage*)>;

// Round trips of matched responses, in milliseconds.
struct RttStats {
  uint32_t count = 0;
  uint32_t min = 0;
  uint32_t avg = 0;
  uint32_t max = 0;
  uint32_t last = 0;
  void add(uint32_t sampleMs);
};

class PendingCommands {
 public:
  explicit PendingCommands(const Clock& clock) : clock_(clock) {}

  // Registers a sent request. A time-out of 0 registers nothing (no response
  // is awaited). extraWaitSec > 0 keeps the entry that long after the first
  // time-out, so a late response still reaches the callback.
  void add(uint32_t commandId, uint32_t correlationId, uint32_t timeoutSec, ResponseCallback callback,
           uint16_t extraWaitSec = 0);

  // Hands a response to the newest matching request; false when none matches.
  bool dispatchResponse(uint32_t commandId, uint32_t correlationId, const ProtobufCMessage* response);

  // Runs the time-outs that are due.
  void expire();
  std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;

  std::size_t size() const { return entries_.size(); }
  const RttStats& rtt() const { return rtt_; }

 private:
  struct Entry {
    uint32_t commandId;
    uint32_t correlationId;
    std::chrono::steady_clock::time_point sentAt;
    std::chrono::steady_clock::time_point deadline;
    uint16_t extraWaitSec;
    bool extended;
    ResponseCallback callback;
  };
  const Clock& clock_;
  std::list<Entry> entries_;  // newest first
  RttStats rtt_;
};

}  // namespace zavo::zavolib::commands
