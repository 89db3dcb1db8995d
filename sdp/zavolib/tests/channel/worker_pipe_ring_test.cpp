// The worker pipe (whole messages only, split reads completed) and the
// packet ring (wrap, full, wake-ups only on empty -> non-empty, no loss under
// a concurrent producer).
#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "channel/packet_ring.hpp"
#include "channel/worker_pipe.hpp"
#include "zavolib/zavo_errors.h"

using namespace zavo::zavolib;

namespace {

struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
};

std::vector<uint8_t> rawMessage(uint32_t kind, size_t dataLen) {
  std::vector<uint8_t> m(sizeof(internal_msg) + 4 + dataLen, 0xAB);
  internal_msg h{INTERNAL_MSG_LOCAL, 0, 4 + dataLen};
  std::memcpy(m.data(), &h, sizeof h);
  std::memcpy(m.data() + sizeof h, &kind, 4);
  return m;
}

}  // namespace

TEST(WorkerPipe, MessageSplitAcrossReadsIsCompleted) {
  Pipe p;
  auto m = rawMessage(LOCAL_MSG_RECONNECT, 100);
  WorkerPipeReader r;
  std::vector<uint32_t> kinds;
  auto h = [&](uint32_t type, std::span<const uint8_t> pl) {
    EXPECT_EQ(type, INTERNAL_MSG_LOCAL);
    EXPECT_EQ(pl.size(), 104u);
    uint32_t k;
    std::memcpy(&k, pl.data(), 4);
    kinds.push_back(k);
    return 0;
  };
  ASSERT_EQ(write(p.fd[1], m.data(), 30), 30);
  EXPECT_EQ(r.read(p.fd[0], h), 0);
  EXPECT_TRUE(kinds.empty());
  EXPECT_EQ(r.pendingBytes(), 30u);
  ASSERT_EQ(write(p.fd[1], m.data() + 30, m.size() - 30), static_cast<ssize_t>(m.size() - 30));
  EXPECT_EQ(r.read(p.fd[0], h), 0);
  EXPECT_EQ(kinds, std::vector<uint32_t>{LOCAL_MSG_RECONNECT});
  EXPECT_EQ(r.pendingBytes(), 0u);
}

TEST(WorkerPipe, ManyWakeUpsAcrossTheReadBufferEndAllArrive) {
  // 500 messages of 20 bytes: more than one 8,192-byte read, so one of them
  // is cut by a read end.
  Pipe p;
  for (int i = 0; i < 500; ++i) ASSERT_EQ(dispatch_local_msg_to_worker_thread(p.fd[1], LOCAL_MSG_DATA_FOR_REMOTE), 0);
  WorkerPipeReader r;
  int n = 0;
  EXPECT_EQ(r.read(p.fd[0], [&](uint32_t, std::span<const uint8_t>) { return ++n, 0; }), 0);
  EXPECT_EQ(n, 500);
}

TEST(WorkerPipe, FullPipeFailsTheWholeWriteAndLeavesNoPartialMessage) {
  Pipe p;
  const uint8_t data[2000] = {};
  int written = 0;
  while (dispatch_local_msg_to_worker_thread(p.fd[1], LOCAL_MSG_WITH_CB, data) == 0) ++written;
  ASSERT_GT(written, 0);
  WorkerPipeReader r;
  int n = 0;
  EXPECT_EQ(r.read(p.fd[0], [&](uint32_t, std::span<const uint8_t> pl) {
    EXPECT_EQ(pl.size(), 2004u);
    return ++n, 0;
  }), 0);
  EXPECT_EQ(n, written);
  EXPECT_EQ(r.pendingBytes(), 0u);  // no stray bytes of a refused message
}

TEST(WorkerPipe, HeaderNoWriterProducesIsAnInternalError) {
  Pipe p;
  internal_msg h{INTERNAL_MSG_LOCAL, 0, 5000};
  ASSERT_EQ(write(p.fd[1], &h, sizeof h), static_cast<ssize_t>(sizeof h));
  WorkerPipeReader r;
  EXPECT_EQ(r.read(p.fd[0], [](uint32_t, std::span<const uint8_t>) { return 0; }), ERR_INTERNAL);
}

// (A callback message runs on the worker through the loop's branch: the
// session tests dispatch one to a running session.)

// A tunnel-command request still in the pipe when it is flushed (a tunnel
// that went) completes as failed and its callback is freed, not leaked.
TEST(WorkerPipe, FlushCompletesAndFreesAQueuedRequestsCallback) {
  Pipe p;
  auto alive = std::make_shared<int>(0);
  std::vector<std::pair<uint32_t, bool>> calls;
  commands::OutgoingRequest req;
  req.commandId = 13;
  req.correlationId = 77;
  req.message = {1, 2, 3};
  auto* cb = new commands::ResponseCallback(
      [alive, &calls](uint32_t corr, bool timedOut, const ProtobufCMessage* m) {
        EXPECT_EQ(m, nullptr);
        calls.emplace_back(corr, timedOut);
      });
  ASSERT_EQ(dispatch_tun_cmd_v2_msg_to_worker_thread(p.fd[1], req, 5, cb), 0);
  ASSERT_EQ(dispatch_local_msg_to_worker_thread(p.fd[1], LOCAL_MSG_DATA_FOR_REMOTE), 0);
  ASSERT_EQ(dispatch_tun_cmd_v2_msg_to_worker_thread(p.fd[1], req, 0, nullptr), 0);  // no callback: nothing to free
  EXPECT_EQ(alive.use_count(), 2);
  WorkerPipeReader r;
  r.flush(p.fd[0]);
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{77, true}}));
  EXPECT_EQ(alive.use_count(), 1) << "the callback holder was freed";
  EXPECT_EQ(r.pendingBytes(), 0u);
}

TEST(PacketRing, WakesOnlyWhenTheConsumerFoundItEmpty) {
  PacketRing ring(4096);
  const uint8_t pkt[100] = {0x45};
  bool wake = false;
  ASSERT_EQ(ring.put(pkt, wake), PacketRing::Put::stored);
  EXPECT_TRUE(wake);
  ASSERT_EQ(ring.put(pkt, wake), PacketRing::Put::stored);
  EXPECT_FALSE(wake);
  EXPECT_FALSE(ring.markIdle());  // not empty: no promise of a wake-up
  while (!ring.front().empty()) ring.pop();
  EXPECT_TRUE(ring.markIdle());
  ASSERT_EQ(ring.put(pkt, wake), PacketRing::Put::stored);
  EXPECT_TRUE(wake);
}

TEST(PacketRing, RefusesWhenFullAndWrapsAtTheEnd) {
  PacketRing ring(1000);
  std::vector<uint8_t> pkt(300, 1);
  bool wake;
  // Three entries of 308 bytes leave 76: the fourth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ring.put(pkt, wake), PacketRing::Put::stored) << i;
  EXPECT_EQ(ring.put(pkt, wake), PacketRing::Put::full);
  // Two go; the next does not fit before the end: it is stored at 0.
  ring.pop();
  ring.pop();
  pkt.assign(300, 7);
  ASSERT_EQ(ring.put(pkt, wake), PacketRing::Put::stored);
  auto f = ring.front();
  ASSERT_EQ(f.size(), 300u);
  EXPECT_EQ(f[0], 1);
  ring.pop();
  f = ring.front();  // the wrap mark moves the reader to 0
  ASSERT_EQ(f.size(), 300u);
  EXPECT_EQ(f[0], 7);
  ring.pop();
  EXPECT_TRUE(ring.empty());
}

TEST(PacketRing, ConcurrentProducerLosesNothingAndNeverMissesAWakeUp) {
  PacketRing ring(64 * 1024);
  constexpr uint32_t kPackets = 10000;
  std::atomic<int> wakeups{0};
  std::thread producer([&] {
    for (uint32_t i = 0; i < kPackets;) {
      uint8_t pkt[64 + 7 * (i % 13)];
      std::memset(pkt, 0, sizeof pkt);
      std::memcpy(pkt, &i, 4);
      bool wake = false;
      if (ring.put({pkt, sizeof pkt}, wake) == PacketRing::Put::full) continue;
      if (wake) wakeups.fetch_add(1);
      ++i;
    }
  });
  uint32_t next = 0;
  int seenWakeups = 0;
  while (next < kPackets) {
    auto f = ring.front();
    if (f.empty()) {
      if (ring.markIdle()) {
        // Idle: the producer's next packet must come with a wake-up.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (wakeups.load() <= seenWakeups) {
          ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a queued packet came without a wake-up";
          std::this_thread::yield();
        }
        seenWakeups = wakeups.load();
      }
      continue;
    }
    uint32_t v;
    std::memcpy(&v, f.data(), 4);
    ASSERT_EQ(v, next);
    ASSERT_EQ(f.size(), 64u + 7 * (next % 13));
    ring.pop();
    ++next;
  }
  producer.join();
  EXPECT_TRUE(ring.empty());
}
