#pragma once
// Framing of the byte stream of a local service socket:
//
//   u32 length (big-endian) | u8 frame type | u8 descriptor count | payload
//
// `length` counts everything after itself and is checked against
// kMaxFrameSize before any of the frame is stored. The payload is one encoded
// Value. Descriptors travel as SCM_RIGHTS ancillary data with the first bytes
// of their frame; the receiver hands the next `descriptor count` of them to the
// frame. Details: docs/xpc-wire-format.md.
#include <zavo/xpc/value.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace zavo::xpc {

enum class FrameType : std::uint8_t {
  // Raw dictionary messages, for protocols that frame their own exchange
  // (the native daemons' handshake, acknowledgement and message).
  Handshake = 1,
  Acknowledgement = 2,
  Message = 3,
  // Remote calls between exported objects.
  Call = 16,    // {"id", "method", "args"}: expects a Reply or an Error
  OneWay = 17,  // {"method", "args"}: no answer
  Reply = 18,   // {"id", "result"}
  Error = 19,   // {"id", "code", "message", "domain", "domainCode"}
};

bool isKnownFrameType(std::uint8_t t);
bool isRawFrameType(FrameType t);

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kMaxFrameSize = 16u * 1024u * 1024u;  // after the length field
inline constexpr std::size_t kMaxFrameFds = 64;

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Frame {
  FrameType type = FrameType::Message;
  Value payload;
};

// An encoded frame ready to send, with the descriptors it carries (borrowed:
// they stay owned by the values they came from).
struct EncodedFrame {
  Bytes bytes;
  std::vector<int> fds;
};

// Throws FrameError when the frame is over the limits.
EncodedFrame encodeFrame(FrameType type, const Value& payload);

// Incremental decoder of a frame stream. Throws FrameError on anything
// malformed; after an error the stream is unusable.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxFrameSize = kMaxFrameSize) : max_(maxFrameSize) {}

  // Descriptors received from the socket, in arrival order.
  void addFds(std::vector<UniqueFd> fds);
  // Bytes received. Checks a header as soon as it is complete.
  void feed(std::span<const std::uint8_t> bytes);
  // The next complete frame, if any.
  std::optional<Frame> next();
  // Bytes held for an incomplete frame.
  std::size_t buffered() const { return buf_.size() - start_; }
  std::size_t pendingFds() const { return fds_.size(); }

 private:
  void checkHeaderAt(std::size_t at) const;

  std::size_t max_;
  Bytes buf_;
  std::size_t start_ = 0;
  std::size_t checkedUpTo_ = 0;  // headers before this offset were checked
  std::deque<std::shared_ptr<const UniqueFd>> fds_;
};

}  // namespace zavo::xpc
