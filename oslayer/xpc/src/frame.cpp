#include "zavo/xpc/frame.hpp"

#include <fmt/format.h>

namespace zavo::xpc {

bool isKnownFrameType(std::uint8_t t) {
  switch (static_cast<FrameType>(t)) {
    case FrameType::Handshake:
    case FrameType::Acknowledgement:
    case FrameType::Message:
    case FrameType::Call:
    case FrameType::OneWay:
    case FrameType::Reply:
    case FrameType::Error: return true;
  }
  return false;
}

bool isRawFrameType(FrameType t) {
  return t == FrameType::Handshake || t == FrameType::Acknowledgement || t == FrameType::Message;
}

EncodedFrame encodeFrame(FrameType type, const Value& payload) {
  EncodedFrame f;
  f.bytes.resize(kFrameHeaderSize);
  try {
    encodeValue(payload, f.bytes, f.fds);
  } catch (const std::exception& e) {
    throw FrameError(e.what());
  }
  const std::size_t length = f.bytes.size() - 4;
  if (length > kMaxFrameSize) throw FrameError(fmt::format("frame of {} bytes is over the limit of {}", length, kMaxFrameSize));
  if (f.fds.size() > kMaxFrameFds) throw FrameError(fmt::format("frame carries {} descriptors, over the limit of {}", f.fds.size(), kMaxFrameFds));
  for (int i = 0; i < 4; ++i) f.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  f.bytes[4] = static_cast<std::uint8_t>(type);
  f.bytes[5] = static_cast<std::uint8_t>(f.fds.size());
  return f;
}

void FrameDecoder::addFds(std::vector<UniqueFd> fds) {
  for (auto& fd : fds) {
    // Descriptors may only run ahead of their frames by a bounded amount.
    if (fds_.size() >= 2 * kMaxFrameFds) throw FrameError("too many descriptors received");
    fds_.push_back(std::make_shared<const UniqueFd>(std::move(fd)));
  }
}

namespace {
std::size_t lengthAt(const std::uint8_t* h) {
  return (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) | (std::size_t(h[2]) << 8) | h[3];
}
}  // namespace

void FrameDecoder::checkHeaderAt(std::size_t at) const {
  const std::uint8_t* h = buf_.data() + at;
  const std::size_t length = lengthAt(h);
  if (length < 3) throw FrameError("frame too short");
  if (length > max_) throw FrameError(fmt::format("frame of {} bytes is over the limit of {}", length, max_));
  if (!isKnownFrameType(h[4])) throw FrameError(fmt::format("unknown frame type {}", h[4]));
  if (h[5] > kMaxFrameFds) throw FrameError("frame names too many descriptors");
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && (start_ == buf_.size() || start_ > max_ / 2)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    checkedUpTo_ = checkedUpTo_ > start_ ? checkedUpTo_ - start_ : 0;
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // Check every header that is now complete, so that an over-limit length is
  // refused before the reader keeps reading its body.
  std::size_t at = start_;
  while (at + kFrameHeaderSize <= buf_.size()) {
    if (at >= checkedUpTo_) {
      checkHeaderAt(at);
      checkedUpTo_ = at + 1;
    }
    at += 4 + lengthAt(buf_.data() + at);
  }
}

std::optional<Frame> FrameDecoder::next() {
  const std::size_t have = buf_.size() - start_;
  if (have < kFrameHeaderSize) return std::nullopt;
  const std::uint8_t* h = buf_.data() + start_;
  const std::size_t length = lengthAt(h);
  if (have < 4 + length) return std::nullopt;
  const auto type = static_cast<FrameType>(h[4]);
  const std::size_t nfds = h[5];
  if (fds_.size() < nfds) throw FrameError("frame names descriptors that did not arrive");
  std::vector<std::shared_ptr<const UniqueFd>> fds(fds_.begin(), fds_.begin() + static_cast<std::ptrdiff_t>(nfds));
  fds_.erase(fds_.begin(), fds_.begin() + static_cast<std::ptrdiff_t>(nfds));
  Frame f;
  f.type = type;
  try {
    f.payload = decodeValue(std::span<const std::uint8_t>(h + kFrameHeaderSize, length - 2), fds);
  } catch (const DecodeError& e) {
    throw FrameError(e.what());
  }
  start_ += 4 + length;
  return f;
}

}  // namespace zavo::xpc
