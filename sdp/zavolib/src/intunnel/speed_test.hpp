// The speed test the PoP asks for through the in-tunnel route run_iperf.json:
// an iperf3 client test (libiperf) on its own thread, or a test the host runs
// (on_run_iperf), answered asynchronously with the test's JSON output.
//
// At most one test exists per process. The test thread never touches the
// block transport or the HTTP server: it posts a local message, and the
// completion (body, response, clean-up) runs on the worker thread. The host's
// completion (zavo_api_on_run_iperf_complete) reaches the worker the same way.
#pragma once

#include <cstdint>
#include <string>

#include "zavolib/zavo_http.h"  // zavo_api_on_run_iperf_complete

struct context;
struct zavo_http_res;

namespace zavo::zavolib {

struct iperf_params {
  std::string server_host;
  int is_tcp = 0;
  int reverse = 0;
  int run_by_host = 0;
  int zero_copy = 1;
  uint32_t server_port = 0;
  uint32_t blksize = 0;       // TCP only; 0: iperf's default
  uint32_t rate = 1048576;    // bits per second, UDP only
  uint32_t n_streams = 1;
  uint32_t duration = 10;     // seconds
};

// Error names of the speed test (index 0..8); "IPERF_ERROR_UNDEFINED" above.
const char* get_iperf_err_desc(int index);
// "{\n\t\"error_desc\": \"NAME\"\n}"
std::string iperfErrorAnswer(int index);

// Starts a test that completes res. True when the response is served
// asynchronously; false when an error answer was written into res->body at
// once (a test already running, iperf could not create one, no thread).
bool zavo_iperf_run_test_async(context* ctx, zavo_http_res* res, const iperf_params& params);
bool zavo_iperf_is_running();
// On ctx's worker thread: completes a test of ctx that has finished but whose
// completion message was lost (the worker pipe is flushed when a tunnel goes),
// so that it cannot block later tests.
void zavo_iperf_complete_overdue(context* ctx);
// The context goes: a test it started finishes without it (nothing is posted
// to the context any more; its response goes with the context's other
// pending responses, zavo_http_server_context_gone).
void zavo_iperf_context_gone(context* ctx);

}  // namespace zavo::zavolib
