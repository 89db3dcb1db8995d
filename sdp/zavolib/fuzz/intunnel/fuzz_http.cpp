// Feeds arbitrary request texts to the in-tunnel HTTP server (parsing, query
// decoding, routing; the library's routes that need no session).
#include <cstddef>
#include <cstdint>

#include "intunnel/http_routes.hpp"
#include "intunnel/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool routes = [] {
    zavo::zavolib::registerLibraryRoutes();
    return true;
  }();
  (void)routes;
  (void)zavo_http_server_handle_request(nullptr, 1, reinterpret_cast<const char*>(data), size);
  (void)zavo::http::parseQuery({reinterpret_cast<const char*>(data), size});
  return 0;
}
