#include "channel/packet_ring.hpp"

#include <cstring>

#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

PacketRing::PacketRing(uint64_t size) : size_(size), buf_(new uint8_t[size]) {
  ZAVO_ASSERT(size >= 64, "packet ring too small");
}

PacketRing::Put PacketRing::put(std::span<const uint8_t> packet, bool& wake) {
  wake = false;
  const uint64_t len = packet.size();
  const uint64_t r = read_.load(std::memory_order_acquire);
  uint64_t w = write_.load(std::memory_order_relaxed);
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t space = freeSpace(r, w);
    if (len + kEntryHeader >= space - 1) {
      ZLOG(zavoapi, 0, "not enough space left in msg queue (space left=%zu, msg size=%zu) discarding...",
           static_cast<size_t>(space), static_cast<size_t>(len));
      return Put::full;
    }
    if (w + len + 7 < size_) {
      const uint32_t marker = kMarker, l32 = static_cast<uint32_t>(len);
      std::memcpy(&buf_[w], &marker, 4);
      std::memcpy(&buf_[w + 4], &l32, 4);
      std::memcpy(&buf_[w + kEntryHeader], packet.data(), len);
      ZLOG(zavoapi, 0, "msg => queue[%zu], (msg size=%zu)", static_cast<size_t>(w), static_cast<size_t>(len));
      write_.store((w + len + kEntryHeader) % size_, std::memory_order_seq_cst);
      wake = idle_.exchange(false, std::memory_order_seq_cst);
      return Put::stored;
    }
    ZLOG(zavoapi, 0, "msg wraps the buffer, queue size=%zu, last byte location=%zu", static_cast<size_t>(size_),
         static_cast<size_t>(w));
    wrap_.store(w, std::memory_order_release);
    w = 0;
    write_.store(0, std::memory_order_release);
  }
  return Put::full;
}

std::span<const uint8_t> PacketRing::front() {
  uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = write_.load(std::memory_order_acquire);
  if (r == w) return {};
  if (r == wrap_.load(std::memory_order_acquire)) {
    wrap_.store(kNoWrap, std::memory_order_relaxed);
    r = 0;
    read_.store(0, std::memory_order_release);
    if (r == write_.load(std::memory_order_acquire)) return {};
  }
  uint32_t len;
  std::memcpy(&len, &buf_[r + 4], 4);
  return {&buf_[r + kEntryHeader], len};
}

void PacketRing::pop() {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  uint32_t len;
  std::memcpy(&len, &buf_[r + 4], 4);
  read_.store((r + len + kEntryHeader) % size_, std::memory_order_release);
}

bool PacketRing::empty() const {
  return read_.load(std::memory_order_relaxed) == write_.load(std::memory_order_acquire);
}

bool PacketRing::markIdle() {
  idle_.store(true, std::memory_order_seq_cst);
  if (read_.load(std::memory_order_relaxed) != write_.load(std::memory_order_seq_cst)) {
    // A packet came in meanwhile; its producer may or may not have seen the
    // flag: take it back (an extra wake-up is harmless, a missing one is not).
    idle_.store(false, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

size_t PacketRing::discardAll() {
  size_t n = 0;
  while (!front().empty()) {
    pop();
    ++n;
  }
  return n;
}

}  // namespace zavo::zavolib
