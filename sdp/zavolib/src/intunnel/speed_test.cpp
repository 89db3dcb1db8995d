// The speed test: one iperf3 client test at a time, completed on the worker.
#include "intunnel/speed_test.hpp"

#include <iperf_api.h>
#include <pthread.h>

#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "intunnel/http_server.hpp"
#include "channel/worker_pipe.hpp"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace {

constexpr const char* kErrDesc[] = {
    "IPERF_ERROR_OK",
    "ANOTHER_IPERF_TEST_INSTANCE_IS_ALREADY_RUNNING",
    "FAILED_CREATING_IPERF_TEST",
    "MISSING_OR_INVALID_SERVER_IP",
    "MISSING_OR_INVALID_SERVER_PORT",
    "CREATE_IPERF_RPF_ENTRY_REQ_FAILED",
    "LMMT_ALLOW_HOSTS_TIMEOUT_SEC_FAILED",
    "FAILED_CONNECTING_TO_SERVER",
    "CLIENT_BEHIND_EDGELET_PLS_RUN_TEST_FROM_EDGELET",
};
constexpr size_t kMaxErrText = 256;
// iperf waits for the server's connection this long at most (no unbounded
// connect when the server does not answer).
constexpr int kConnectTimeoutMs = 10000;

std::string errorAnswerText(const std::string& text) {
  return "{\n\t\"error_desc\": " + nlohmann::json(text).dump() + "\n}";
}

struct State {
  std::mutex m;
  bool exists = false;  // a test runs or waits for its completion
  context* ctx = nullptr;
  zavo_http_res* res = nullptr;
  iperf_params params;
  iperf_test* test = nullptr;
  std::thread thread;
  std::string output;  // the test's JSON (iperf's or the host's)
  std::string err;     // iperf's last error text
  bool done = false;
};

State& state() {
  static State* s = new State();  // a detached test thread may outlive static destruction
  return *s;
}

// Everything but the mutex goes back to its initial value.
void resetLocked(State& s) {
  s.exists = false;
  s.ctx = nullptr;
  s.res = nullptr;
  s.params = {};
  s.test = nullptr;
  s.output.clear();
  s.err.clear();
  s.done = false;
}

// What a finished test leaves behind, taken out under the lock.
struct Taken {
  zavo_http_res* res = nullptr;
  iperf_test* test = nullptr;
  std::thread thread;
  iperf_params params;
  std::string output, err;
};

Taken takeLocked(State& s) {
  Taken t;
  t.res = s.res;
  t.test = s.test;
  t.thread = std::move(s.thread);
  t.params = std::move(s.params);
  t.output = std::move(s.output);
  t.err = std::move(s.err);
  resetLocked(s);
  return t;
}

void release(Taken& t) {
  if (t.thread.joinable()) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();  // the thread has posted its completion: it is ending
    }
  }
  if (t.test != nullptr) iperf_free_test(t.test);
  // t.res is not ours to free: the HTTP server's pending registry owns it.
}

void onTestComplete(void*);

// Posts the completion to the context's worker (lock held).
void postCompletionLocked(State& s) {
  s.done = true;
  if (s.ctx == nullptr) return;
  if (dispatch_callback_to_worker_thread(s.ctx->pipe_fds[1], &onTestComplete, nullptr) != 0) {
    ZLOG(iperf, 4, "failed posting the iperf completion to the worker thread");
  }
}

void testThread() {
  pthread_setname_np(pthread_self(), "iperf");
  State& s = state();
  iperf_test* test;
  iperf_params p;
  {
    std::lock_guard<std::mutex> l(s.m);
    test = s.test;
    p = s.params;
  }
  iperf_set_verbose(test, 1);
  set_protocol(test, p.is_tcp ? Ptcp : Pudp);
  iperf_set_test_role(test, 'c');
  iperf_set_test_server_hostname(test, p.server_host.c_str());
  iperf_set_test_server_port(test, static_cast<int>(p.server_port));
  iperf_set_test_reverse(test, p.reverse);
  iperf_set_test_omit(test, 0);
  iperf_set_test_duration(test, static_cast<int>(p.duration));
  iperf_set_test_reporter_interval(test, 1);
  iperf_set_test_stats_interval(test, 1);
  iperf_set_test_json_output(test, 1);
  iperf_set_test_num_streams(test, static_cast<int>(p.n_streams));
  iperf_set_test_zerocopy(test, p.zero_copy);
  iperf_set_test_connect_timeout(test, kConnectTimeoutMs);
  if (p.is_tcp) {
    if (p.blksize > 0) iperf_set_test_blksize(test, static_cast<int>(p.blksize));
  } else {
    iperf_set_test_rate(test, p.rate);
  }
  const int rc = iperf_run_client(test);
  std::string err;
  if (rc < 0) {
    const int code = i_errno;
    err = iperf_strerror(code);
    if (err.size() > kMaxErrText) err.resize(kMaxErrText);
    ZLOG(iperf, 3, "failed to connecting to %s:%u - iperf error code: %d, %s", p.server_host.c_str(), p.server_port,
         code, err.c_str());
  }
  const char* json = iperf_get_test_json_output_string(test);

  Taken orphan;
  {
    std::lock_guard<std::mutex> l(s.m);
    s.err = err;
    if (json != nullptr) s.output = json;
    if (s.ctx != nullptr) {
      postCompletionLocked(s);
      return;
    }
    // The context went while the test ran: nobody waits for the answer (the
    // response went with the context).
    orphan = takeLocked(s);
  }
  ZLOG(iperf, 2, "iperf test to %s:%u ended after its context went", p.server_host.c_str(), p.server_port);
  release(orphan);
}

void onTestComplete(void*) {
  State& s = state();
  Taken t;
  {
    std::lock_guard<std::mutex> l(s.m);
    if (!s.exists || !s.done) {
      ZLOG(iperf, 3, "__zavo_iperf_on_test_complete was called while test ctx is empty");
      return;
    }
    t = takeLocked(s);
  }
  if (!t.output.empty()) {
    ZLOG(iperf, 2, "iperf to %s:%u completed, test duration: %d sec", t.params.server_host.c_str(),
         t.params.server_port, static_cast<int>(t.params.duration));
    t.res->body.append(t.output);
    const auto doc = nlohmann::json::parse(t.output, nullptr, false);
    if (doc.is_object() && doc.contains("end")) ZLOG(iperf, 2, "iperf test summary: %s", doc["end"].dump().c_str());
  } else if (!t.err.empty()) {
    t.res->body.append(errorAnswerText(t.err));
  } else {
    t.res->body.append(errorAnswerText(std::string(get_iperf_err_desc(7)) + " " + t.params.server_host + ":" +
                                       std::to_string(t.params.server_port)));
  }
  zavo_webserver_on_async_complete(t.res);
  release(t);
}

}  // namespace

const char* get_iperf_err_desc(int index) {
  if (index < 0 || index > 8) {
    ZLOG(iperf, 3, "undefined iperf error string: %d", index);
    return "IPERF_ERROR_UNDEFINED";
  }
  return kErrDesc[index];
}

std::string iperfErrorAnswer(int index) { return errorAnswerText(get_iperf_err_desc(index)); }

bool zavo_iperf_is_running() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  return s.exists;
}

bool zavo_iperf_run_test_async(context* ctx, zavo_http_res* res, const iperf_params& params) {
  State& s = state();
  std::unique_lock<std::mutex> l(s.m);
  if (params.run_by_host) {
    if (s.exists) {
      res->body.append(iperfErrorAnswer(1));
      return false;
    }
    s.exists = true;
    s.ctx = ctx;
    s.res = res;
    s.params = params;
    l.unlock();
    if (ctx != nullptr) {
      notify<&callbacks::on_run_iperf>(ctx, params.server_host.c_str(), static_cast<int>(params.server_port),
                                       params.is_tcp != 0, params.reverse != 0, params.zero_copy != 0,
                                       static_cast<int>(params.blksize), static_cast<uint64_t>(params.rate),
                                       static_cast<int>(params.duration), static_cast<int>(params.n_streams));
    }
    return true;
  }
  ZLOG(iperf, 2, "init iperf test. hostname: %s port: %u", params.server_host.c_str(), params.server_port);
  if (s.exists) {
    ZLOG(iperf, 3, "iperf already running, discarding test to %s:%u", params.server_host.c_str(), params.server_port);
    res->body.append(iperfErrorAnswer(1));
    return false;
  }
  iperf_test* test = iperf_new_test();
  if (test == nullptr || iperf_defaults(test) < 0) {
    ZLOG(iperf, 3, "faild creating iperf test, discarding test to %s:%u, ERROR: %s", params.server_host.c_str(),
         params.server_port, iperf_strerror(i_errno));
    if (test != nullptr) iperf_free_test(test);
    res->body.append(iperfErrorAnswer(2));
    return false;
  }
  s.exists = true;
  s.ctx = ctx;
  s.res = res;
  s.params = params;
  s.test = test;
  try {
    s.thread = std::thread(testThread);
  } catch (const std::system_error& e) {
    ZLOG(iperf, 4, "failed starting the iperf thread: %s", e.what());
    iperf_free_test(test);
    resetLocked(s);
    res->body.append(iperfErrorAnswer(2));
    return false;
  }
  return true;
}

void zavo_iperf_complete_overdue(context* ctx) {
  State& s = state();
  {
    std::lock_guard<std::mutex> l(s.m);
    if (!s.exists || !s.done || s.ctx != ctx) return;
  }
  ZLOG(iperf, 2, "completing a finished iperf test whose completion message was not handled");
  onTestComplete(nullptr);
}

void zavo_iperf_context_gone(context* ctx) {
  State& s = state();
  Taken t;
  {
    std::lock_guard<std::mutex> l(s.m);
    if (!s.exists || s.ctx != ctx) return;
    s.ctx = nullptr;
    // A running test thread ends the test itself; a finished one, or a test
    // the host runs, is released now.
    if (s.test != nullptr && !s.done) return;
    t = takeLocked(s);
  }
  release(t);
}

}  // namespace zavo::zavolib

using namespace zavo::zavolib;

extern "C" void zavo_api_on_run_iperf_complete(const char* json) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  if (!s.exists || !s.params.run_by_host || s.done) {
    ZLOG(iperf, 3, "zavo_api_on_run_iperf_complete without a test run by the host");
    return;
  }
  if (json != nullptr) s.output = json;
  postCompletionLocked(s);
}
