// Feeds arbitrary bytes through the tunnel framing as they would come out of
// the secure channel: over TCP in pieces of varying size, and over UDP as one
// record per piece.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/context.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/zavo_ssl.hpp"

namespace {

using namespace zavo::zavolib;

class ScriptedChannel final : public ZavoSslBase {
 public:
  ScriptedChannel(const uint8_t* d, size_t n, bool tcp) : data_(d), size_(n), tcp_(tcp) {}
  const char* sslClientName() const override { return "scripted"; }
  int initClient(ssl_transport_layer) override { return 0; }
  int setupSocket(ssl_transport_layer, const sockaddr_storage&, uint16_t, context*) override { return 0; }
  void closeClient() override {}
  int write(const void*, int len, int* wire, int*) override {
    *wire = len;
    return len;
  }
  int read(void* buf, int size, int* wire, int* read_error, ReadTimingInfo*) override {
    if (pos_ >= size_) {
      *read_error = READ_ERR_NO_DATA;
      return -1;
    }
    // The first byte of each piece chooses its length (1..64).
    size_t n = static_cast<size_t>(data_[pos_++] % 64) + 1;
    if (n > size_ - pos_) n = size_ - pos_;
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    if (n == 0) {
      *read_error = READ_ERR_NO_DATA;
      return -1;
    }
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    *wire = static_cast<int>(n);
    *read_error = 0;
    return static_cast<int>(n);
  }
  int handshake(const sockaddr_storage&, int, const ICancellation*) override { return 0; }
  int isTcp() const override { return tcp_ ? 1 : 0; }
  int getSocket() const override { return 0; }
  void setSocket(int) override {}
  int waitForSocketDataAvailable(int) override { return 1; }
  void logSocketEndpoints() override {}
  BIO* createBioForUdp(int) override { return nullptr; }
  BIO* createBioForTcp(int) override { return nullptr; }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool tcp_;
};

int check(context*, void*, tunnel_read_state* rs) {
  tunnel_msg_header h;
  std::memcpy(&h, rs->msg, sizeof h);
  // A delivered message is always whole and within bounds.
  if (h.length > MAX_DATA_MSG_SIZE || rs->bytes != h.length + TUNNEL_HEADER_SIZE) __builtin_trap();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool tcp : {true, false}) {
    ScriptedChannel ch(data, size, tcp);
    context ctx;
    ctx.ssl = &ch;
    AtomicStopFlag stop;
    ctx.interrupt = &stop;
    for (int rounds = 0; rounds < 100000 && !ch.done(); ++rounds) {
      const int r = tunnel_read(&ctx, nullptr, check);
      if (r != 0 && r != ERR_NO_MORE_DATA) break;  // a broken stream ends the channel
    }
  }
  return 0;
}
