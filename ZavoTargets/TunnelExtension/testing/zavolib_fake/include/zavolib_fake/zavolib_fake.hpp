#pragma once
// A scripted stand-in for the tunnel library, for the extension's tests: the
// library's C functions that the extension calls, answering from a JSON
// script and recording every call. A test build of the extension linked
// with it replaces the real library.
//
// The script is read on first use from $ZAVO_FAKE_ZAVOLIB_SCRIPT, else from
// <config dir>/zavolib-fake.json (the test root's /etc/zavo); tests in the
// same process may set it with setScript(). Keys (all optional):
//   "create_context": false        zavo_create_context returns null
//   "preflight": [codes]           one result per call, the last repeats (0)
//   "tunnel_create": [codes]       as above (0)
//   "used_cache": [bools]          zavo_context_used_cache_for_connection (false)
//   "should_fast_reconnect": bool  (true)
//   "tunnel_loop": [{"result": n, "again": 0|1, "block": bool}]
//                                  "block" waits for zavo_stop first
//                                  (default one blocking loop, result -11)
//   "run": {"result": n}           zavo_run: on_connected, blocks until zavo_stop
//   "stop": n                      zavo_stop's result (0)
// Calls are also appended, one JSON object a line, to
// <log dir>/zavolib-fake-calls.jsonl.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zavofake {

struct Call {
  std::string name;
  nlohmann::json args;
};

void setScript(const nlohmann::json& script);
std::vector<Call> calls();
std::vector<Call> callsNamed(const std::string& name);
std::size_t count(const std::string& name);
// Waits (real time, bounded) until `name` was called at least `n` times.
bool waitForCount(const std::string& name, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zavofake
