#pragma once
// Tunnel message framing as the PoP writes and reads it: an 8-byte header of
// little-endian fields (type u16, sequence u16, payload length u32) followed by
// the payload. Over DTLS one record carries exactly one message; over TLS the
// messages follow each other in the stream.
#include <cstdint>
#include <optional>
#include <string>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim {

enum class MsgType : uint16_t {
  Command = 250,
  Fec = 251,
  LegacyCommand = 253,
  Data = 254,
  Control = 255,
};

constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kMaxPayload = 8184;  // a whole message is at most 8,192 bytes

struct Frame {
  uint16_t type = 0;
  uint16_t seq = 0;
  Bytes payload;
};

// Header + payload. The payload must be 1..8184 bytes (std::invalid_argument).
Bytes encodeFrame(uint16_t type, uint16_t seq, std::span<const uint8_t> payload);

// One message from one datagram: the datagram must be exactly header + the
// announced length, with a length of 1..8184; anything else is nullopt.
std::optional<Frame> decodeDatagram(std::span<const uint8_t> datagram);

// Reassembles messages from a byte stream, keeping partial data between
// reads. A header announcing 0 or more than 8184 bytes puts the reader in a
// failed state (the stream can no longer be framed).
class FrameStreamReader {
 public:
  // Appends bytes; complete messages are then taken with next().
  void feed(std::span<const uint8_t> bytes);
  std::optional<Frame> next();
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

// The PoP numbers every message it sends in a session: 1, 2, ... 65535, 0, 1 ...
class SequenceCounter {
 public:
  uint16_t next() { return ++last_; }
  uint16_t last() const { return last_; }

 private:
  uint16_t last_ = 0;
};

}  // namespace zavo::servicesim
