#pragma once
// The Command envelope on the tunnel: an 8-byte tunnel-message header (type
// 250, sequence 0, payload length; little-endian) followed by one packed
// proto.dtls_cmd_v2.Command. Correlation ids and the clock they come from.

#include <tunnel_commands/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zavo::zavolib::commands {

inline constexpr std::size_t kTunnelHeaderSize = 8;
inline constexpr uint16_t kTunnelCommandType = 250;
// Largest tunnel message and payload the library reads or writes.
inline constexpr std::size_t kMaxTunnelMessage = 8192;
inline constexpr std::size_t kMaxTunnelPayload = kMaxTunnelMessage - kTunnelHeaderSize;
// Buffers in which answers and the client's own requests are prepared.
inline constexpr std::size_t kResponseBufferSize = 2000;
inline constexpr std::size_t kRequestBufferSize = 2016;
// Correlation id of the registration sent directly over a fresh tunnel.
inline constexpr uint32_t kRegistrationCorrelationId = 1234;

// Wall clock for correlation ids, steady clock for time-outs and round trips.
// Tests substitute a virtual one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override;
  std::chrono::steady_clock::time_point steadyNow() const override;
  static SystemClock& instance();
};

// (seconds mod 64) x 1,000,000 + microseconds of that second.
uint32_t correlationIdAt(std::chrono::system_clock::time_point t);

struct Prepared {
  Result result = Result::ERR_OK;
  std::size_t size = 0;  // header + packed Command, when result is ERR_OK
};

// Builds the Command (payload set only when given) and writes header and
// packed Command into `out`. Nothing is written and ERR_BUFFER_SPACE is
// returned when they do not fit.
Prepared prepareCommand(uint32_t commandId, bool isResponse,
                        std::optional<std::span<const uint8_t>> payload, uint32_t correlationId,
                        std::span<uint8_t> out);

// A request of the client, prepared and ready for the worker thread.
struct OutgoingRequest {
  uint32_t commandId = 0;
  uint32_t correlationId = 0;
  std::vector<uint8_t> message;  // header + packed Command
};

// Prepares a request with a fresh correlation id in a 2,016-byte buffer.
std::optional<OutgoingRequest> prepareRequest(uint32_t commandId, std::span<const uint8_t> payload,
                                              const Clock& clock);

// The request the tunnel provider sends around sleep: set_inactivity_timeout,
// sent without awaiting a response (time-out 0).
std::optional<OutgoingRequest> prepareInactivityTimeout(uint32_t seconds, const Clock& clock);

// Reads the header of a received tunnel message; nullopt when it is shorter
// than a header or its length field disagrees with the bytes at hand.
struct TunnelHeader {
  uint16_t type = 0;
  uint16_t sequence = 0;
  uint32_t length = 0;
};
std::optional<TunnelHeader> readTunnelHeader(std::span<const uint8_t> message);

}  // namespace zavo::zavolib::commands
