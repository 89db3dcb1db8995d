// TelemetryMgr, its event storage and the guarded view of the context.
#include "telemetry/telemetry_mgr.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "zavolib/zavolib.h"
#include "telemetry/telemetry_time_writer.hpp"
#include "telemetry/telemetry_upload_client.hpp"
#include "base/zavo_os.h"
#include "base/zavo_pb.h"
#include "base/zavo_utils.h"

#define TLOG(desc, lvl, ...) zavo_log_emit((desc), (lvl), __func__, __LINE__, __VA_ARGS__)
#define TLOGF(desc, lvl, func, ...) zavo_log_emit((desc), (lvl), (func), __LINE__, __VA_ARGS__)

namespace zavo::zavolib {

namespace {

class SystemTelemetryClock final : public TelemetryClock {
 public:
  // The library's boot clock, not zavo::rt::getMonotonicSeconds: event gaps
  // count through suspend, and 0 stays free as the "no event yet" mark.
  uint32_t monotonicSeconds() override { return static_cast<uint32_t>(zavo_get_monotonic_sec()); }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t seconds,
               const std::function<bool()>& stop) override {
    cv.wait_for(lock, std::chrono::seconds(seconds), stop);
  }
};

const char* stateName(int state) {
  return pb_cstr_from_enum(state, &proto__client_notifications__client_state__descriptor);
}

}  // namespace

std::shared_ptr<TelemetryClock> systemTelemetryClock() {
  static const std::shared_ptr<TelemetryClock> clock = std::make_shared<SystemTelemetryClock>();
  return clock;
}

// ------------------------------------------------------- SafeZavoContextPtr

void SafeZavoContextPtr::setContext(context* ctx) {
  std::unique_lock<std::shared_mutex> l(mutex_);
  ctx_ = ctx;
}

void SafeZavoContextPtr::resetContext() {
  std::unique_lock<std::shared_mutex> l(mutex_);
  ctx_ = nullptr;
}

bool SafeZavoContextPtr::resetContextIf(const context* ctx) {
  std::unique_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr || ctx_ != ctx) return false;
  ctx_ = nullptr;
  return true;
}

std::optional<uint32_t> SafeZavoContextPtr::getPreviousConnectedPopIp() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr || !ctx_->prev_connected_pop_valid.load()) return std::nullopt;
  return get_ipv4_addr(&ctx_->prev_connected_pop_addr);
}

std::unique_ptr<ConnectedSteeringCandidate> SafeZavoContextPtr::takePendingConnectedSteeringCandidate() {
  std::unique_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return nullptr;
  return std::move(ctx_->pending_steering_candidate);
}

std::optional<bool> SafeZavoContextPtr::isUsingSteering() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return std::nullopt;
  return ctx_->using_steering.load();
}

std::optional<bool> SafeZavoContextPtr::isInOfficeMode() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return std::nullopt;
  return ctx_->is_in_zavo_env.load();
}

std::optional<bool> SafeZavoContextPtr::isTcpMode() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return std::nullopt;
  return ctx_->is_tcp_mode.load();
}

std::optional<bool> SafeZavoContextPtr::wasConnected() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return std::nullopt;
  return ctx_->was_connected.load();
}

std::optional<telemetry_state_t> SafeZavoContextPtr::getTelemetryState() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return std::nullopt;
  return ctx_->telemetry_state;
}

std::optional<std::string> SafeZavoContextPtr::getTelemetryServerUrl() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr) return std::nullopt;
  std::string url = contextTelemetryUrl(ctx_);
  if (url.empty()) return std::nullopt;
  return url;
}

std::optional<std::string> SafeZavoContextPtr::getCustomHttpsCAAuthorities() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (ctx_ == nullptr || ctx_->args.web_page_ca_cert_path == nullptr || ctx_->args.web_page_ca_cert_path[0] == '\0')
    return std::nullopt;
  return std::string(ctx_->args.web_page_ca_cert_path);
}

// ---------------------------------------------------- TelemetryEventStorage

TelemetryEventStorage::TelemetryEventStorage(log_desc* log) : log_(log), record_() {
  proto__client_notifications__client_notifications__init(&record_);
  record_.user_info = &userInfo_;
}

void TelemetryEventStorage::syncEvents() {
  eventPointers_.clear();
  for (auto& e : events_) eventPointers_.push_back(e.get());
  record_.n_events = eventPointers_.size();
  record_.events = eventPointers_.empty() ? nullptr : eventPointers_.data();
}

void TelemetryEventStorage::cleanEvents() {
  events_.clear();
  syncEvents();
}

void TelemetryEventStorage::clean() {
  cleanEvents();
  setClientError(nullptr);
  stats_.reset();
  record_.stats = nullptr;
}

void TelemetryEventStorage::setClientError(const pbs::ClientError* error) {
  if (error == nullptr) {
    record_.has_latest_error = false;
    clientError_.reset();
    record_.client_error = nullptr;
    return;
  }
  if (error->has_legacy_errors && error->legacy_errors != 0) {
    record_.has_latest_error = true;
    record_.latest_error = error->legacy_errors;
  }
  clientError_ = *error;
  record_.client_error = &clientError_;
}

size_t TelemetryEventStorage::addClientEvent(std::unique_ptr<pbs::ClientEvent> event) {
  events_.push_back(std::move(event));
  syncEvents();
  return events_.size();
}

void TelemetryEventStorage::setPopIp(uint32_t addr) {
  if (addr != 0) {
    record_.has_pop_ip = true;
    record_.pop_ip = addr;
    char buf[INET_ADDRSTRLEN] = {};
    get_ipv4_str(addr, buf, sizeof buf);
    popIpText_ = buf;
    record_.pop_ip_string = popIpText_.data();
  } else {
    record_.has_pop_ip = false;
    record_.pop_ip = 0;
    popIpText_.clear();
    record_.pop_ip_string = nullptr;
  }
  TLOG(log_, 1, "%s: telemetry pop ip: %s", __func__, popIpText_.c_str());
}

void TelemetryEventStorage::setSdpUserInfo(const zavo_telemetry_sdp_user_info* info) {
  if (info != nullptr) {
    const bool v = info->local_split_tunnel != 0;
    TLOG(log_, 1, "%s: localSplitTunnel: %s", __func__, v ? "true" : "false");
    if (userInfo_.has_local_split_tunnel && (userInfo_.local_split_tunnel != 0) == v) return;
    TLOG(log_, 2, "%s: local_split_tunnel: %s => %s", __func__,
         userInfo_.has_local_split_tunnel ? (userInfo_.local_split_tunnel ? "true" : "false") : "none",
         v ? "true" : "false");
    userInfo_.has_local_split_tunnel = true;
    userInfo_.local_split_tunnel = v;
    return;
  }
  TLOG(log_, 1, "%s: reset", __func__);
  if (userInfo_.has_local_split_tunnel) {
    TLOG(log_, 2, "%s: local_split_tunnel: %s => none", __func__, userInfo_.local_split_tunnel ? "true" : "false");
    userInfo_.has_local_split_tunnel = false;
    userInfo_.local_split_tunnel = false;
  }
}

void TelemetryEventStorage::setServerInfo(const char* name, uint32_t id) {
  record_.has_pop_id = true;
  record_.pop_id = id;
  if (name != nullptr) {
    popName_ = name;
    record_.pop_name = popName_.data();
  } else {
    popName_.clear();
    record_.pop_name = nullptr;
  }
}

pbs::ClientStats& TelemetryEventStorage::clientStats() {
  if (!stats_) stats_ = std::make_unique<pbs::ClientStats>();
  return *stats_;
}

std::vector<uint8_t> TelemetryEventStorage::packData() {
  if (stats_) {
    stats_->finalize();
    record_.stats = stats_.get();
  } else {
    record_.stats = nullptr;
  }
  syncEvents();
  const size_t size = proto__client_notifications__client_notifications__get_packed_size(&record_);
  TLOG(log_, 1, "%s: n_events=%zu, data size: %zu", __func__, record_.n_events, size);
  std::vector<uint8_t> out(size);
  if (size > 0) proto__client_notifications__client_notifications__pack(&record_, out.data());
  return out;
}

TelemetryBatch TelemetryEventStorage::takeBatch() {
  TelemetryBatch b;
  b.events = std::move(events_);
  events_.clear();
  if (record_.client_error != nullptr) b.clientError = clientError_;
  if (record_.has_latest_error) b.latestError = record_.latest_error;
  b.stats = std::move(stats_);
  clean();
  return b;
}

void TelemetryEventStorage::restoreBatch(TelemetryBatch b) {
  if (!b.events.empty()) {
    for (auto& e : events_) b.events.push_back(std::move(e));
    events_ = std::move(b.events);
    syncEvents();
  }
  if (record_.client_error == nullptr && b.clientError) {
    clientError_ = *b.clientError;
    record_.client_error = &clientError_;
  }
  if (!record_.has_latest_error && b.latestError) {
    record_.has_latest_error = true;
    record_.latest_error = *b.latestError;
  }
  if (b.stats) {
    if (!stats_) {
      stats_ = std::move(b.stats);
    } else {
      for (const auto& [id, value] : b.stats->items()) stats_->items().emplace(id, value);  // newer values win
    }
  }
}

size_t TelemetryEventStorage::trimOldest(size_t cap) {
  if (events_.size() <= cap) return 0;
  const size_t drop = events_.size() - cap;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
  syncEvents();
  return drop;
}

// --------------------------------------------------------------- TelemetryMgr

TelemetryMgr::TelemetryMgr(log_desc* log, std::mutex& telemetryMutex, std::shared_ptr<TelemetryClock> clock)
    : log_(log), mutex_(telemetryMutex), storage_(log), clock_(clock ? std::move(clock) : systemTelemetryClock()) {}

TelemetryMgr::~TelemetryMgr() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    cleanupTelemetryMgr();
  }
  joinUploadThread();
}

bool TelemetryMgr::uploadData(const std::string& url, const std::vector<uint8_t>& data,
                              const std::optional<std::string>& customCaAuthorities) {
  TelemetryUploadClient client(log_);
  return client.uploadData(url, data, customCaAuthorities);
}

ClientState TelemetryMgr::getCurrState() const {
  const auto& r = storage_.record();
  return r.has_current_state ? r.current_state : PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__UNKNOWN;
}

bool TelemetryMgr::isIdle() const { return getCurrState() == PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE; }

bool TelemetryMgr::handleEventWithExtraInfoFunc(ClientState state, EventType type, uint32_t arg,
                                                const pbs::PbClientErrors* errors, const AttachStep& attach) {
  TLOG(log_, 1, "%s: state=%d, event_type=%d", __func__, static_cast<int>(state), static_cast<int>(type));
  if (telemetryState_ == TELEMETRY_STATE_DISABLED) {
    TLOG(log_, 0, "%s: telemetry is disabled, ignoring event", __func__);
    return false;
  }
  if (maxWaitingEvents_ != 0 && storage_.eventCount() >= maxWaitingEvents_) {
    pbs::ClientEvent dropped(log_, type);
    setClientState(dropped, state);
    TLOG(log_, 2, "%s: %zu events waiting, event %d not stored", __func__, storage_.eventCount(),
         static_cast<int>(type));
    return true;
  }
  auto event = std::make_unique<pbs::ClientEvent>(log_, type);
  setClientState(*event, state);
  if (event->setError(errors)) storage_.setClientError(event->error());
  if (attach) attach(*event);
  setCurrentPop(*event);
  event->has_event_arg = true;
  event->event_arg = arg;
  storage_.addClientEvent(std::move(event));
  return true;
}

bool TelemetryMgr::handleEvent(ClientState state, EventType type, uint32_t arg, const pbs::PbClientErrors* errors) {
  return handleEventWithExtraInfoFunc(state, type, arg, errors, nullptr);
}

bool TelemetryMgr::handleEventWithExtraData(ClientState state, EventType type, uint32_t arg,
                                            const pbs::PbClientErrors* errors, pbs::ExtraDataHolder extra) {
  return handleEventWithExtraInfoFunc(state, type, arg, errors,
                                      [&extra](pbs::ClientEvent& e) { e.setExtraData(std::move(extra)); });
}

bool TelemetryMgr::onClientEvent(EventType type) {
  const ClientState state = type == PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__DEVICE_ENTERED_SLEEP
                                ? PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE
                                : getCurrState();
  return handleEvent(state, type, 0, nullptr);
}

bool TelemetryMgr::onClientEventWithExtraData(EventType type, const pbs::PbClientErrors* errors,
                                              pbs::ExtraDataHolder extra) {
  const ClientState state = type == PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__DEVICE_ENTERED_SLEEP
                                ? PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE
                                : getCurrState();
  return handleEventWithExtraData(state, type, 0, errors, std::move(extra));
}

void TelemetryMgr::setClientState(pbs::ClientEvent& event, ClientState state) {
  const uint32_t now = clock_->monotonicSeconds();
  auto& r = storage_.record();
  if (r.has_current_state) {
    event.has_prev_state = true;
    event.prev_state = r.current_state;
  }
  event.has_current_state = true;
  event.current_state = state;
  if (lastEventTime_ != 0) {
    event.has_seconds_from_previous = true;
    event.seconds_from_previous = now - lastEventTime_;
  }
  lastEventTime_ = now;
  if (state == PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__UNKNOWN) return;
  if (r.has_current_state && r.current_state == state) {
    r.has_seconds_in_state = true;
    r.seconds_in_state = clock_->monotonicSeconds() - stateEnteredTime_;
    return;
  }
  TLOG(log_, 2, "%s: telemetry state has changed: %s -> %s", __func__,
       stateName(r.has_current_state ? r.current_state : 0), stateName(state));
  r.has_current_state = true;
  r.current_state = state;
  stateEnteredTime_ = now;
}

void TelemetryMgr::setCurrentPop(pbs::ClientEvent& event) {
  uint32_t addr = 0;
  if (pendingPopAddr_ != 0) {
    event.has_current_pop_ip = true;
    event.current_pop_ip = pendingPopAddr_;
    addr = pendingPopAddr_;
  } else {
    const auto prev = context_.getPreviousConnectedPopIp();
    if (!prev || *prev == 0) return;
    addr = *prev;
  }
  const auto& r = storage_.record();
  if (!r.has_pop_ip || r.pop_ip != addr) storage_.setPopIp(addr);
}

void TelemetryMgr::setAccountUserId(uint32_t account, uint32_t user) {
  if (account == 0) {
    TLOG(log_, 1, "%s: account/user ID is still unknown: %u/%u", __func__, 0u, user);
    return;
  }
  TLOG(log_, 1, "%s: account_id: %u, user_id: %u", __func__, account, user);
  auto& r = storage_.record();
  r.has_account_id = true;
  r.account_id = account;
  r.has_user_id = true;
  r.user_id = user;
}

bool TelemetryMgr::setAccountUserIdInternal(uint32_t account, uint32_t user, bool reset) {
  TLOG(log_, 1, "%s: accountId: %u, userId: %u", __func__, account, user);
  auto& r = storage_.record();
  if (account != 0) {
    if (!r.has_account_id || r.account_id != account) {
      TLOG(log_, 2, "%s: accountId: %u => %u", __func__, r.has_account_id ? r.account_id : 0u, account);
      r.has_account_id = true;
      r.account_id = account;
    }
    if (!(r.has_user_id && r.user_id == user)) {
      TLOG(log_, 2, "%s: userId: %u => %u", __func__, r.has_user_id ? r.user_id : 0u, user);
      r.has_user_id = true;
      r.user_id = user;
    }
    return true;
  }
  TLOG(log_, 1, "telemetry - user account/id is unknown");
  if (!reset) return false;
  if (r.has_account_id) {
    TLOG(log_, 2, "%s: accountId: %u => 0", __func__, r.account_id);
    r.has_account_id = false;
    r.account_id = 0;
  }
  if (r.has_user_id) {
    TLOG(log_, 2, "%s: userId: %u => 0", __func__, r.user_id);
    r.has_user_id = false;
    r.user_id = 0;
  }
  return true;
}

void TelemetryMgr::setSdpUserInfo(const zavo_sdp_user_id* id, const zavo_telemetry_sdp_user_info* info) {
  if (id == nullptr) {
    TLOG(log_, 4, "%s: sdpUserId is null", __func__);
    return;
  }
  if (setAccountUserIdInternal(id->account_id, id->user_id, true)) storage_.setSdpUserInfo(info);
}

void TelemetryMgr::setServerInfo(const char* name, uint32_t id) {
  TLOG(log_, 1, "%s: server: %s (%d)", __func__, name != nullptr ? name : "(null)", static_cast<int>(id));
  storage_.setServerInfo(name, id);
}

void TelemetryMgr::setConnectionArg(const connect_arg* arg) {
  TLOG(log_, 1, "%s: arg: 0x%p", __func__, static_cast<const void*>(arg));
  if (arg == nullptr) {
    TLOG(log_, 4, "%s: arg is null", __func__);
    return;
  }
  std::memcpy(&connectArg_, arg, sizeof connectArg_);
}

void TelemetryMgr::setTelemetryState(telemetry_state_t state) {
  if (state == telemetryState_) return;
  TLOG(log_, 2, "%s: telemetry state: %d => %d", __func__, telemetryState_, state);
  telemetryState_ = state;
}

void TelemetryMgr::setTelemetryUrl(const std::optional<std::string>& url) {
  const std::string& fresh = (url && !url->empty()) ? *url : telemetryUrl_;
  if (fresh == telemetryUrl_) return;
  if (!TelemetryUploadClient::isHttpsUrl(fresh)) {
    // Logged once per URL: the context offers it again at every due pass.
    if (fresh != refusedUrl_) TLOG(log_, 4, "%s: refusing a telemetry URL that is not https: %s", __func__, fresh.c_str());
    refusedUrl_ = fresh;
    return;
  }
  TLOG(log_, 2, "%s: telemetry URL: %s => %s", __func__, telemetryUrl_.c_str(), fresh.c_str());
  telemetryUrl_ = fresh;
}

void TelemetryMgr::updateTelemetryUrl() { setTelemetryUrl(context_.getTelemetryServerUrl()); }

bool TelemetryMgr::sendClientTimeInfo(const zavo::rt::TimeMeasure* measure, bool includeNames) {
  if (measure == nullptr) return false;
  if (measure->totalSleepDuration() > zavo::rt::TimeMeasure::Duration::zero()) {
    TLOG(log_, 2, "%s: ignoring TimeMeasure as it includes sleep time", __func__);
    return false;
  }
  if (measure->includesUserInteraction()) {
    TLOG(log_, 2, "%s: ignoring TimeMeasure as it includes user interaction", __func__);
    return false;
  }
  TelemetryClientTimeWriter writer(includeNames);
  measure->writeTo(writer);
  std::shared_ptr<pbs::ClientTimeInformation> root = writer.root();
  if (root) root->setCategory(PROTO__CLIENT_TIME__CLIENT_TIME_CATEGORY__CATEG_CONNECT_TIME);
  return handleEventWithExtraInfoFunc(getCurrState(), PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CLIENT_TIME_INFO, 0,
                                      nullptr, [&root](pbs::ClientEvent& e) {
                                        if (root) e.setClientTimeInformation(root);
                                      });
}

bool TelemetryMgr::setConnectionCacheReport(const zavo_telemetry_connection_cache_report& report) {
  pbs::ExtraDataHolder extra = pbs::allocExtraData(log_);
  if (!extra) {
    TLOG(log_, 4, "%s: failed to allocate memory for telemetry extra data", __func__);
    return false;
  }
  auto built = pbs::telemetryCreateConnCacheReport(log_, report);
  if (!built) {
    TLOG(log_, 4, "%s: failed to create connection cache report", __func__);
    return false;
  }
  extra->client_connection_cache_report = built.release();
  return onClientEventWithExtraData(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CLIENT_CONNECTION_CACHE_REPORT, nullptr,
                                    std::move(extra));
}

// ----------------------------------------------------------------- lifecycle

bool TelemetryMgr::initTelemetryMgr(StartupHook hook) {
  startupHook_ = std::move(hook);
  uploadThreadRunning_ = true;
  try {
    uploadThread_ = std::thread([this] { uploadDataThreadProcSafe(); });
  } catch (...) {
    uploadThreadRunning_ = false;
    throw;
  }
  TLOG(log_, 2, "%s: succeeded to initialize", __func__);
  return true;
}

void TelemetryMgr::onContextCreated(context* ctx) {
  TLOG(log_, 1, "%s: ctx: 0x%p", __func__, static_cast<void*>(ctx));
  context_.setContext(ctx);
  telemetryState_ = context_.getTelemetryState().value_or(TELEMETRY_STATE_ENABLED);
}

void TelemetryMgr::beforeContextDestroyed() {
  TLOG(log_, 1, "beforeContextDestroyed");
  context_.resetContext();
}

void TelemetryMgr::cleanupTelemetryMgr() {
  TLOG(log_, 2, "%s: cleanup", __func__);
  stop_ = true;
  wakeup_.notify_all();
}

void TelemetryMgr::joinUploadThread() {
  if (uploadThread_.joinable()) uploadThread_.join();
}

// --------------------------------------------------------------- upload thread

void TelemetryMgr::uploadDataThreadProcSafe() {
  try {
    uploadDataThreadProc();
  } catch (const std::exception& e) {
    TLOGF(log_, 4, "safeRunRet", "%s: exception: %s", "uploadDataThreadProcSafe", e.what());
  } catch (...) {
    TLOGF(log_, 4, "safeRunRet", "%s: unexpected exception", "uploadDataThreadProcSafe");
  }
  std::lock_guard<std::mutex> l(mutex_);
  uploadThreadRunning_ = false;
}

void TelemetryMgr::uploadDataThreadProc() {
  zavo_set_current_thread_name("TelemetryMgrUpload");
  TLOG(log_, 2, "%s: started", __func__);
  if (startupHook_) startupHook_(log_);
  uint32_t lastUpload = clock_->monotonicSeconds();
  bool running = true;
  while (running) running = uploadPass(lastUpload);
  TLOG(log_, 2, "%s: exited", "uploadDataThreadProc");
}

// One pass; false when the thread is to stop after it.
bool TelemetryMgr::uploadPass(uint32_t& lastUpload) {
  static const char* const kFn = "uploadDataThreadProc";
  std::unique_lock<std::mutex> lock(mutex_);
  clock_->waitFor(lock, wakeup_, kPassIntervalSec, [this] { return stop_.load(); });
  bool keepRunning = true;
  if (stop_) {
    TLOGF(log_, 2, kFn, "%s: telemetry has been stopped", kFn);
    keepRunning = false;
  }
  const size_t buffered = storage_.eventCount();
  if (buffered > kMaxBufferedEvents) {
    // Keep the newest events rather than dropping the whole buffer.
    TLOGF(log_, 3, kFn, "%s: accumulated too much events: %zu, dropping the oldest %zu", kFn, buffered,
          buffered - kMaxBufferedEvents);
    storage_.trimOldest(kMaxBufferedEvents);
  }
  const bool idle = isIdle();
  if (telemetryState_ == TELEMETRY_STATE_DISABLED) {
    TLOGF(log_, 0, kFn, "%s: telemetry has been disabled", kFn);
    return keepRunning;
  }
  if (telemetryState_ == TELEMETRY_STATE_NO_IDLE_UPLOAD && idle) {
    TLOGF(log_, 0, kFn, "%s: telemetry upload has been disabled on idle", kFn);
    return keepRunning;
  }
  const uint32_t elapsed = clock_->monotonicSeconds() - lastUpload;
  const bool due = (elapsed > kEventsDueIntervalSec && storage_.eventCount() > 0) ||
                   elapsed > (idle ? kMaxWaitIdleSec : kMaxWaitSec);
  if (!due) {
    TLOGF(log_, 0, kFn, "%s: telemetry upload is still pending: elapsed %u sec", kFn, elapsed);
    return keepRunning;
  }
  updateTelemetryUrl();
  if (telemetryUrl_.empty()) {
    TLOGF(log_, 0, kFn, "%s: telemetry url is empty", kFn);
    return keepRunning;
  }
  const std::string url = telemetryUrl_ + "/pub/update";
  const std::vector<uint8_t> data = storage_.packData();
  TelemetryBatch batch = storage_.takeBatch();
  const std::optional<std::string> authorities = context_.getCustomHttpsCAAuthorities();
  lock.unlock();
  bool ok = false;
  try {
    ok = uploadData(url, data, authorities);
  } catch (const std::exception& e) {
    TLOGF(log_, 4, "safeRunRet", "%s: exception: %s", kFn, e.what());
  } catch (...) {
    TLOGF(log_, 4, "safeRunRet", "%s: unexpected exception", kFn);
  }
  lock.lock();
  if (ok) {
    lastUpload = clock_->monotonicSeconds();
  } else {
    // Keep the batch: it goes out with the next upload (the cap still applies).
    storage_.restoreBatch(std::move(batch));
  }
  return keepRunning;
}

}  // namespace zavo::zavolib
