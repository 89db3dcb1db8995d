// The scripted tunnel library (see zavolib_fake.hpp).
#include "zavolib_fake/zavolib_fake.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <zavo/paths/paths.hpp>
#include <zavolib/formation.h>
#include <zavolib/pop_black_list.h>
#include <zavolib/telemetry_api.h>
#include <zavolib/time_measure.h>
#include <zavolib/tunnelless.h>
#include <zavolib/zavo_auth_hooks.h>
#include <zavolib/zavo_connection_cache.h>
#include <zavolib/zavo_dev_posture_cache.h>
#include <zavolib/zavo_errors.h>
#include <zavolib/zavo_log.h>
#include <zavolib/session_status.h>
#include <zavolib/zavo_session.h>
#include <zavolib/zavo_steering.h>
#include <zavolib/zavolib.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

struct context {
  int id = 0;
};

namespace zavofake {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  bool scriptLoaded = false;
  nlohmann::json script = nlohmann::json::object();
  std::vector<Call> calls;
  std::map<std::string, std::size_t> indexes;
  bool initialized = false;
  bool stopped = false;
  callbacks cbs{};
  context ctx;
  int contexts = 0;
  zavo_log_file_callback_t logCallback = nullptr;
};

State& state() {
  static auto* s = new State;  // never destroyed: the loop thread may outlive main
  return *s;
}

void loadScriptLocked(State& s) {
  if (s.scriptLoaded) return;
  s.scriptLoaded = true;
  std::string path;
  if (const char* env = std::getenv("ZAVO_FAKE_ZAVOLIB_SCRIPT"); env && *env) path = env;
  else path = (zavo::paths::configDir() / "zavolib-fake.json").string();
  std::ifstream in(path);
  if (!in) return;
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_object()) s.script = doc;
}

// Records a call (and returns the state locked for the caller's answer).
std::unique_lock<std::mutex> record(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  loadScriptLocked(s);
  s.calls.push_back({name, args});
  std::error_code ec;
  const auto log = zavo::paths::logDir() / "zavolib-fake-calls.jsonl";
  std::filesystem::create_directories(log.parent_path(), ec);
  std::ofstream(log, std::ios::app) << nlohmann::json{{"call", name}, {"args", args}}.dump() << "\n";
  s.cv.notify_all();
  return lock;
}

// The next entry of a per-call list (the last one repeats).
nlohmann::json next(State& s, const std::string& key, const nlohmann::json& fallback) {
  auto it = s.script.find(key);
  if (it == s.script.end() || !it->is_array() || it->empty()) return fallback;
  std::size_t& i = s.indexes[key];
  const auto& entry = (*it)[std::min(i, it->size() - 1)];
  ++i;
  return entry;
}

int intOf(const nlohmann::json& v, int fallback) { return v.is_number_integer() ? v.get<int>() : fallback; }

nlohmann::json connectArgJson(const connect_arg* a) {
  if (a == nullptr) return nullptr;
  return {{"dest_ip", std::string(a->dest_ip, ::strnlen(a->dest_ip, sizeof a->dest_ip))},
          {"dest_port", a->dest_port},
          {"optional_mfa_pin_code", a->optional_mfa_pin_code},
          {"disable_office_connectivity_detection", a->disable_office_connectivity_detection},
          {"captive_portal_detection", a->captive_portal_detection},
          {"is_initiated_by_user", a->is_initiated_by_user},
          {"account_id", a->account_id},
          {"user_id", a->user_id},
          {"is_user_id_set", a->is_user_id_set},
          {"isCellularNetwork", a->isCellularNetwork},
          {"captive_portal_check_on_failure", a->captive_portal_check_on_failure},
          {"candidate_limit", a->candidate_limit}};
}

nlohmann::json tunnelInfoJson(const zavo_tunnel_info* t) {
  if (t == nullptr) return nullptr;
  return {{"worker_id", t->worker_id}, {"family", t->ip_sa.ss_family}, {"is_office_mode", t->is_office_mode}};
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// Blocks until zavo_stop.
void waitForStop(std::unique_lock<std::mutex>& lock) {
  auto& s = state();
  s.cv.wait(lock, [&] { return s.stopped; });
}

}  // namespace

void setScript(const nlohmann::json& script) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.scriptLoaded = true;
  s.script = script;
  s.indexes.clear();
}

std::vector<Call> calls() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

std::vector<Call> callsNamed(const std::string& name) {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.name == name) out.push_back(c);
  return out;
}

std::size_t count(const std::string& name) { return callsNamed(name).size(); }

bool waitForCount(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, timeout, [&] {
    std::size_t k = 0;
    for (const auto& c : s.calls)
      if (c.name == name) ++k;
    return k >= n;
  });
}

}  // namespace zavofake

using zavofake::record;
using zavofake::state;

extern "C" {

// ---- process level
void zavo_init(uint32_t features) {
  auto lock = record("zavo_init", {{"features", features}});
  state().initialized = true;
}
uint8_t zavo_is_initialized(void) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.initialized ? 1 : 0;
}
void zavo_cleanup(void) {
  auto lock = record("zavo_cleanup");
  state().initialized = false;
}
void zavo_register_log_file_callback(zavo_log_file_callback_t cb) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.logCallback = cb;
}
void set_file_log_level(int level) { (void)record("set_file_log_level", {{"level", level}}); }
bool enable_telemetry_mgr(bool enable) {
  (void)record("enable_telemetry_mgr", {{"enable", enable}});
  return true;
}
void zavo_telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  (void)record("zavo_telemetry_set_account_user_id", {{"account_id", account_id}, {"user_id", user_id}});
}
void zavo_telemetry_set_telemetry_url(const char* url) {
  (void)record("zavo_telemetry_set_telemetry_url", {{"url", zavofake::text(url)}});
}
void zavo_on_dem_telemetry(struct context*, const uint8_t*, size_t len) {
  (void)record("zavo_on_dem_telemetry", {{"len", len}});
}
void set_dp_cache_location(const char* folder, int type) {
  (void)record("set_dp_cache_location", {{"folder", zavofake::text(folder)}, {"type", type}});
}
void set_dp_cache_device_id(const char* device_id) {
  (void)record("set_dp_cache_device_id", {{"device_id", zavofake::text(device_id)}});
}

// ---- PoP black list
void enable_pop_black_list_mgr(bool flag) { (void)record("enable_pop_black_list_mgr", {{"flag", flag}}); }
bool is_pop_black_list_mgr_enabled(void) { return false; }
void init_pop_black_list_mgr(void) { (void)record("init_pop_black_list_mgr"); }
bool should_retry_on_login_attempt_failed(int32_t, uint64_t, struct context*) { return false; }
void on_login_attempt_succeeded(struct context*) {}
int64_t ms_wait_on_login_retry(void) { return 0; }

// ---- contexts
struct context* zavo_create_context(const struct create_context_args* a, const struct callbacks* cbs,
                                    const struct platform_services* ps) {
  nlohmann::json args = nlohmann::json::object();
  if (a != nullptr)
    args = {{"msg_queue_size", a->msg_queue_size},
            {"last_periodic_logs_time", a->last_periodic_logs_time},
            {"fast_reconnection_type", a->fast_reconnection_type},
            {"disable_tcp_connection", a->disable_tcp_connection},
            {"force_tcp_connection", a->force_tcp_connection},
            {"tcp_socket_non_block", a->tcp_socket_non_block},
            {"captive_portal_max_wait", a->captive_portal_max_wait},
            {"telemetry_state", a->telemetry_state},
            {"telemetry_server_url", zavofake::text(a->telemetry_server_url)},
            {"logs_upload_url", zavofake::text(a->logs_upload_url)},
            {"work_folder_path", zavofake::text(a->work_folder_path)},
            {"use_steering", a->use_steering},
            {"tunnel_capture_id", a->tunnel_capture_id},
            {"account_id", a->account_id},
            {"user_id", a->user_id},
            {"user_id_valid", a->user_id_valid},
            {"confidence_levels_capability", a->confidence_levels_capability},
            {"user_notifications_capability", a->user_notifications_capability},
            {"device_posture_cache_enabled", a->device_posture_cache_enabled}};
  args["platform_services"] = ps != nullptr;
  auto lock = record("zavo_create_context", args);
  auto& s = state();
  if (s.script.value("create_context", true) == false) return nullptr;
  if (cbs != nullptr) s.cbs = *cbs;
  s.stopped = false;
  s.ctx.id = ++s.contexts;
  return &s.ctx;
}

void zavo_set_time_measure(struct context*, void* measure) {
  (void)record("zavo_set_time_measure", {{"set", measure != nullptr}});
}
void* time_measure_create_context(void) {
  static int measure;
  return &measure;
}
void time_measure_init_context(void*) {}
void time_measure_destroy_context(void*) {}
void time_measure_add_timepoint(void*, uint32_t id) { (void)record("time_measure_add_timepoint", {{"id", id}}); }

// ---- connection cache
void zavo_context_reset_cache(struct context*) { (void)record("zavo_context_reset_cache"); }
void zavo_context_load_connection_cache(struct context*, const char* network) {
  (void)record("zavo_context_load_connection_cache", {{"network", zavofake::text(network)}});
}
bool zavo_context_used_cache_for_connection(struct context*) {
  auto lock = record("zavo_context_used_cache_for_connection");
  return zavofake::next(state(), "used_cache", false).get<bool>();
}

// ---- the steered session
int zavo_network_preflight_checks(struct context*, struct connect_arg* arg, struct zavo_tunnel_info* info) {
  auto lock = record("zavo_network_preflight_checks",
                     {{"arg", zavofake::connectArgJson(arg)}, {"info", zavofake::tunnelInfoJson(info)}});
  return zavofake::intOf(zavofake::next(state(), "preflight", 0), 0);
}

bool zavo_should_fast_reconnect(struct context*, struct zavo_tunnel_info* info) {
  auto lock = record("zavo_should_fast_reconnect", {{"info", zavofake::tunnelInfoJson(info)}});
  return state().script.value("should_fast_reconnect", true);
}

void zavo_context_request_steering_reevaluation(struct context*) {
  (void)record("zavo_context_request_steering_reevaluation");
}

int zavo_tunnel_create(struct context*, struct connect_arg* arg, struct zavo_tunnel_info* info) {
  auto lock = record("zavo_tunnel_create",
                     {{"arg", zavofake::connectArgJson(arg)}, {"info", zavofake::tunnelInfoJson(info)}});
  const int result = zavofake::intOf(zavofake::next(state(), "tunnel_create", 0), 0);
  if (result == 0 && info != nullptr) {
    info->valid = 1;
    info->ip_sa.ss_family = AF_INET;
  }
  return result;
}

int zavo_tunnel_loop(struct context* ctx, uint8_t* again) {
  auto lock = record("zavo_tunnel_loop");
  auto& s = state();
  const auto entry = zavofake::next(s, "tunnel_loop", nlohmann::json{{"block", true}, {"result", -11}});
  if (entry.value("block", false)) zavofake::waitForStop(lock);
  if (again != nullptr) *again = static_cast<uint8_t>(entry.value("again", 0));
  (void)ctx;
  return entry.value("result", -11);
}

void zavo_lib_disconnect(struct context*) { (void)record("zavo_lib_disconnect"); }

int zavo_run(struct context* ctx, struct connect_arg* arg, int retry_session_sec) {
  callbacks cbs;
  {
    auto lock = record("zavo_run", {{"arg", zavofake::connectArgJson(arg)}, {"retry_session_sec", retry_session_sec}});
    cbs = state().cbs;
  }
  // The library calls back from its own (the caller's) thread.
  if (cbs.on_connected != nullptr) (void)cbs.on_connected(ctx);
  if (cbs.on_loop_started != nullptr) cbs.on_loop_started(ctx);
  auto& s = state();
  std::unique_lock lock(s.mutex);
  zavofake::waitForStop(lock);
  auto it = s.script.find("run");
  return it != s.script.end() && it->is_object() ? it->value("result", 0) : 0;
}

int zavo_stop(struct context*) {
  auto lock = record("zavo_stop");
  auto& s = state();
  s.stopped = true;
  s.cv.notify_all();
  return s.script.value("stop", 0);
}

uint8_t zavo_stop_captive_portal_request(void) {
  (void)record("zavo_stop_captive_portal_request");
  return 1;
}
void zavo_reset_stop_captive_portal_request(struct context*) { (void)record("zavo_reset_stop_captive_portal_request"); }

uint32_t zavo_get_pop_id(struct context*) { return 7; }
int zavo_get_server_name(struct context*, char* buf, size_t size) {
  if (buf != nullptr && size > 0) std::snprintf(buf, size, "%s", "fake-pop");
  return 0;
}
const char* formation_get_formation_str(formation_t) { return "production"; }

// ---- tunnelless collector and service addresses
int tunnelless_create(const tunnelless_collector_args_t*, tunnelless_collector_instance** out) {
  (void)record("tunnelless_create");
  if (out != nullptr) *out = nullptr;
  return -1;
}
void tunnelless_release(tunnelless_collector_instance*) { (void)record("tunnelless_release"); }
uint32_t zavo_get_pop_service_addr(struct context*, int) { return 0; }
int zavo_update_pop_services_addresses(const char* range) {
  (void)record("zavo_update_pop_services_addresses", {{"range", zavofake::text(range)}});
  return 0;
}

// ---- logging, as the error table needs it
struct log_desc zavo_log_zavoapi = {"zavoapi", 1, nullptr, nullptr};
void zavo_log_emit(struct log_desc*, int, const char*, int, const char*, ...) {}

}  // extern "C"
