#include <zavo/servicesim/framing.hpp>

#include <stdexcept>

namespace zavo::servicesim {

Bytes encodeFrame(uint16_t type, uint16_t seq, std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxPayload)
    throw std::invalid_argument("tunnel message payload must be 1.." + std::to_string(kMaxPayload) + " bytes");
  Bytes out(kFrameHeaderSize + payload.size());
  putLe16(out.data(), type);
  putLe16(out.data() + 2, seq);
  putLe32(out.data() + 4, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

std::optional<Frame> decodeDatagram(std::span<const uint8_t> d) {
  if (d.size() < kFrameHeaderSize) return std::nullopt;
  uint32_t len = getLe32(d.data() + 4);
  if (len == 0 || len > kMaxPayload || d.size() != kFrameHeaderSize + len) return std::nullopt;
  Frame f;
  f.type = getLe16(d.data());
  f.seq = getLe16(d.data() + 2);
  f.payload.assign(d.begin() + kFrameHeaderSize, d.end());
  return f;
}

void FrameStreamReader::feed(std::span<const uint8_t> bytes) {
  if (failed_) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameStreamReader::next() {
  if (failed_) return std::nullopt;
  size_t avail = buf_.size() - pos_;
  if (avail < kFrameHeaderSize) return std::nullopt;
  const uint8_t* h = buf_.data() + pos_;
  uint32_t len = getLe32(h + 4);
  if (len == 0 || len > kMaxPayload) {
    failed_ = true;
    error_ = "message length " + std::to_string(len) + " outside 1.." + std::to_string(kMaxPayload);
    return std::nullopt;
  }
  if (avail < kFrameHeaderSize + len) return std::nullopt;
  Frame f;
  f.type = getLe16(h);
  f.seq = getLe16(h + 2);
  f.payload.assign(h + kFrameHeaderSize, h + kFrameHeaderSize + len);
  pos_ += kFrameHeaderSize + len;
  if (pos_ > 65536) {  // compact now and then
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return f;
}

}  // namespace zavo::servicesim
