// Feeds arbitrary packets to both sides of the block transport, with a
// request in flight so that the client side has a session to match.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zavolib/context.hpp"
#include "zavolib/tdt.hpp"
#include "zavolib/zavo_timer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::zavolib;
  context ctx;  // no channel: sends are refused and only logged
  ctx.timers = timer_init();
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
  return 0;
}
