// Packet ring: outbound packets of the host (one producer thread at a time)
// to the worker thread (the only consumer). Entries are a 32-bit marker
// (254), a 32-bit length and the packet; an entry never straddles the end of
// the buffer: the producer wraps to 0 and leaves a wrap mark.
//
// Wake-ups: the producer asks for a wake-up only when the consumer has said
// it found the ring empty (`idle`), so a burst costs one pipe write, not one
// per packet. The consumer says so before its last emptiness check, and the
// producer reads it after publishing, so one of the two always sees the
// other's step and no packet waits for a wake-up that never comes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace zavo::zavolib {

class PacketRing {
 public:
  static constexpr uint64_t kNoWrap = ~0ull;
  static constexpr uint32_t kMarker = 254;
  static constexpr uint32_t kEntryHeader = 8;

  explicit PacketRing(uint64_t size);

  enum class Put { stored, full };
  // Producer. `wake` is set when the caller must wake the worker.
  Put put(std::span<const uint8_t> packet, bool& wake);

  // Consumer: the entry at the read position, or an empty span when the ring
  // is empty. A wrap mark reached moves the read position to 0 first.
  std::span<const uint8_t> front();
  void pop();  // after a successful send of front()
  bool empty() const;
  // Consumer, before it waits: true when the ring is empty and the producer
  // will ask for a wake-up with its next packet.
  bool markIdle();
  // Consumer: drops every queued entry.
  size_t discardAll();

  uint64_t size() const { return size_; }

 private:
  uint64_t freeSpace(uint64_t r, uint64_t w) const { return w < r ? r - w : r + size_ - w; }

  const uint64_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> wrap_{kNoWrap};
  std::atomic<bool> idle_{true};
};

}  // namespace zavo::zavolib
