// Feeds arbitrary packets to both sides of the block transport, with a
// request in flight so that the client side has a session to match.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/context.hpp"
#include "channel/tdt.hpp"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_timer.h"

namespace {
// Accepts every write, reads nothing.
class Sink final : public zavo::zavolib::ZavoSslBase {
 public:
  const char* sslClientName() const override { return "sink"; }
  int initClient(zavo::zavolib::ssl_transport_layer) override { return 0; }
  int setupSocket(zavo::zavolib::ssl_transport_layer, const sockaddr_storage&, uint16_t, context*) override { return 0; }
  void closeClient() override {}
  int write(const void*, int len, int* wire, int* e) override {
    *wire = len;
    *e = 0;
    return len;
  }
  int read(void*, int, int*, int* e, zavo::zavolib::ReadTimingInfo*) override {
    *e = zavo::zavolib::READ_ERR_NO_DATA;
    return -1;
  }
  int handshake(const sockaddr_storage&, int, const zavo::zavolib::ICancellation*) override { return 0; }
  int isTcp() const override { return 0; }
  int getSocket() const override { return -1; }
  void setSocket(int) override {}
  int waitForSocketDataAvailable(int) override { return 0; }
  void logSocketEndpoints() override {}
  BIO* createBioForUdp(int) override { return nullptr; }
  BIO* createBioForTcp(int) override { return nullptr; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::zavolib;
  context ctx;
  Sink sink;
  ctx.ssl = &sink;
  ctx.timers = timer_init();
  init_traffic_history(&ctx.traffic, 64, 8);
  {
    Tdt tdt(&ctx);
    tdt.init();
    tdt.setServerHandler([](const std::string&) { return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n"); });
    tdt.sendRequest(0, "/a", true, nullptr, 0, false, false, nullptr, nullptr, nullptr);
    // Pieces separated by 0xFF 0xFF: one packet each.
    size_t start = 0;
    for (size_t i = 0; i + 1 <= size; ++i) {
      if (i + 1 == size || (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0xFF)) {
        const size_t end = i + 1 == size ? size : i;
        const uint8_t* p = data + start;
        const size_t n = end - start;
        switch (Tdt::route(p, n)) {
          case Tdt::Route::client: tdt.handleClient(p, n); break;
          case Tdt::Route::server: tdt.handleServer(p, n); break;
          default: break;
        }
        timer_update(ctx.timers, 1, 0);
        start = i + 2;
        ++i;
      }
    }
    tdt.destroy();
  }
  timer_destroy(ctx.timers);
  reset_traffic_history(&ctx.traffic);
  return 0;
}
