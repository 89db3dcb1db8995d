// Stand-alone PoP selection: settings, runtime arguments, the worker thread
// and the sample history with its page.
#include "steering/sa_pop_selection.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "intunnel/http_pages.hpp"
#include "steering/steering_telemetry.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

std::string ipText(uint32_t ipNet) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ipNet;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string utcText(uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32] = {};
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

uint64_t nowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

[[maybe_unused]] const bool kPageRegistered = [] {
  zavo::http::registerHandlers(
      "zavolib/steering",
      {{"samples.json", zavo::http::ContentKind::Json,
        zavo::http::jsonAdapter([](context*, nlohmann::ordered_json& doc) { saPopSelectionSampleHistory().jsonPrint(doc); })}});
  return true;
}();

}  // namespace

const char* popSelectionResultStr(uint32_t r) {
  switch (r) {
    case POP_SELECTION_SKIPPED: return "skipped";
    case POP_SELECTION_CANCELLED: return "cancelled";
    case POP_SELECTION_SUCCESS: return "success";
    case POP_SELECTION_FAILURE: return "failure";
    default: return "unknown";
  }
}

// ------------------------------------------------------------------ history

SAPopSelectionSampleHistory& saPopSelectionSampleHistory() {
  static SAPopSelectionSampleHistory* h = new SAPopSelectionSampleHistory();  // kept until the process ends
  return *h;
}

void SAPopSelectionSampleHistory::push(std::unique_ptr<Sample> sample) {
  if (!sample) return;
  std::shared_ptr<const Sample> replaced;
  {
    std::lock_guard lk(mu_);
    const size_t slot = count_ % kCapacity;
    sample->run = ++count_;
    replaced = std::exchange(slots_[slot], std::shared_ptr<const Sample>(std::move(sample)));
  }
  // A sample a reader still holds is freed when the reader lets it go.
  replaced.reset();
}

SAPopSelectionSampleHistory::Candidate SAPopSelectionSampleHistory::makeCandidate(const steering_candidate& c) {
  Candidate e;
  e.name.assign(c.pop_name, strnlen(c.pop_name, sizeof c.pop_name));
  e.country.assign(c.pop_cc, strnlen(c.pop_cc, sizeof c.pop_cc));
  e.ip = c.ip;
  e.rtt = c.rtt;
  e.penalty = c.penalty;
  e.weightedPenalty = c.weighted_penalty;
  e.popStatus = c.pop_status;
  e.popPenalty = c.pop_penalty;
  e.popLoad = c.pop_load;
  e.popLoadPenalty = c.pop_load_penalty;
  e.probeStatus = c.status;
  return e;
}

void SAPopSelectionSampleHistory::jsonPrint(nlohmann::ordered_json& out) const {
  std::vector<std::shared_ptr<const Sample>> samples;
  {
    // Held only to copy the ten references; the samples are read outside it.
    std::lock_guard lk(mu_);
    for (const auto& s : slots_)
      if (s) samples.push_back(s);
  }
  std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a->run < b->run; });
  out = nlohmann::ordered_json::object();
  out["total_runs"] = samples.empty() ? 0 : samples.back()->run;
  out["returned"] = samples.size();
  out["capacity"] = kCapacity;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : samples) {
    nlohmann::ordered_json j;
    j["run"] = s->run;
    j["time"] = utcText(s->timestamp);
    j["timestamp_ms"] = s->timestamp;
    j["duration_ms"] = s->duration;
    j["result"] = popSelectionResultStr(s->result);
    j["error_code"] = s->errorCode;
    j["error"] = s->errorCode == 0 ? "ERR_OK" : zavo_get_error_string(static_cast<int>(s->errorCode));
    j["probe_success"] = s->probeSuccess;
    j["geo_country"] = s->geoCountry;
    nlohmann::ordered_json cands = nlohmann::ordered_json::array();
    for (const auto& c : s->candidates) {
      nlohmann::ordered_json k;
      k["ip"] = ipText(c.ip);
      k["name"] = c.name;
      k["country"] = c.country;
      k["rtt_ms"] = c.rtt;
      k["status"] = steering_candidate_status_str(c.probeStatus);
      k["pop_status"] = c.popStatus;
      k["pop_penalty"] = c.popPenalty;
      k["pop_load"] = c.popLoad;
      k["pop_load_penalty"] = c.popLoadPenalty;
      k["penalty"] = c.penalty;
      k["weighted_normalized_penalty"] = c.weightedPenalty;
      cands.push_back(std::move(k));
    }
    j["candidates"] = std::move(cands);
    list.push_back(std::move(j));
  }
  out["samples"] = std::move(list);
}

// ----------------------------------------------------------------- settings

SAPopSelectionSettings::SAPopSelectionSettings(uint64_t deviceId, std::string workFolder, std::string clientVersion,
                                               formation_t formation)
    : deviceId_(deviceId),
      workFolder_(std::move(workFolder)),
      clientVersion_(clientVersion.empty() ? "unknown" : std::move(clientVersion)),
      formation_(formation),
      nat64_(std::make_unique<nat64_args>()) {
  geoinfoUrl_ = geoinfoUrlForFormation(formation_);
  limitationsUrl_ = countryLimitationsUrlForFormation(formation_);
}

void SAPopSelectionSettings::loadAccountSettings(uint32_t accountId) {
  settings_.getByAccountId(workFolder_.c_str(), accountId);
  segmentUuid_ = settings_.text("segment_uuid");
  segmentUrl_ = settings_.text("steering_segment_url");
  geoinfoUrl_ = settings_.text("steering_geoinfo_url");
  limitationsUrl_ = settings_.text("steering_country_limitations_url");
  reportPath_ = settings_.text("steering_report_path");
}

void SAPopSelectionSettings::getUserAgent(char* buf, size_t size) const {
  if (buf == nullptr || size == 0) return;
  memset(buf, 0, size);
  snprintf(buf, size, "zavo-sdp-client/%s-%s", clientVersion_.c_str(), "macOS");
}

SAPopSelectionRuntimeArgs::SAPopSelectionRuntimeArgs(uint32_t account, std::optional<uint32_t> user,
                                                     std::optional<sockaddr_storage> local, uint16_t destPort)
    : account_(account), user_(user), local_(local) {
  primary_ = destPort != 0 ? destPort : 443;
  secondary_ = primary_ == 443 ? 1337 : 443;
}

// ------------------------------------------------------------------- worker

SAPopSelectionWorker::SAPopSelectionWorker(std::shared_ptr<SAPopSelectionSettings> settings,
                                           std::shared_ptr<SAPopSelectionRuntimeArgs> runtime,
                                           std::string connectedPopName, std::string connectedPopIp,
                                           SAPopSelectionSampleHistory& history)
    : settings_(std::move(settings)),
      runtime_(std::move(runtime)),
      connectedPopName_(std::move(connectedPopName)),
      connectedPopIp_(std::move(connectedPopIp)),
      history_(history) {
  ZLOG(steering, 2, "SAPopSelectionWorker created");
}

SAPopSelectionWorker::~SAPopSelectionWorker() {
  stop();
  ZLOG(steering, 2, "SAPopSelectionWorker destroyed");
}

bool SAPopSelectionWorker::start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) {
    ZLOG(steering, 3, "SAPopSelectionWorker thread is already running");
    return true;
  }
  stop_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    stop_ = true;
    ZLOG(steering, 4, "Failed to start SAPopSelectionWorker thread: %s", e.what());
    return false;
  }
  ZLOG(steering, 2, "SAPopSelectionWorker thread started with interval %lld minutes",
       static_cast<long long>(interval_.load()));
  return true;
}

void SAPopSelectionWorker::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    ZLOG(steering, 2, "Stopping SAPopSelectionWorker thread");
    stop_ = true;
    cv_.notify_all();
    t = std::move(thread_);
  }
  t.join();
}

void SAPopSelectionWorker::setIntervalFromConfig(int64_t n) {
  const int64_t v = n <= 0 ? 5 : (n <= 3 ? 3 : n);
  if (interval_.exchange(v) != v) {
    ZLOG(steering, 2, "Interval set to %lld minutes", static_cast<long long>(v));
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

void SAPopSelectionWorker::reconcileRunGate(bool enabled) {
  std::lock_guard lk(mu_);
  if (gate_ == enabled) return;
  gate_ = enabled;
  ++gateChanges_;
  cv_.notify_all();
  ZLOG(steering, 2, "SAPopSelection %s", enabled ? "enabled - worker resumed" : "disabled - worker paused");
}

bool SAPopSelectionWorker::cancellableWait(uint64_t ms) {
  std::unique_lock lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A pause ends the wait even when the gate reopens before this thread
  // wakes: the reopening then runs a cycle at once.
  const uint64_t changes = gateChanges_;
  const bool woken = cv_.wait_until(lk, deadline, [&] { return stop_.load() || !gate_ || gateChanges_ != changes; });
  return !woken && !stop_.load() && gate_;
}

bool SAPopSelectionWorker::cancellableSleep(uint32_t seconds) {
  std::unique_lock lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  cv_.wait_until(lk, deadline, [&] { return stop_.load(); });
  return !stop_.load();
}

void SAPopSelectionWorker::run() {
  pthread_setname_np(pthread_self(), "SAPopSelection");
  ZLOG(steering, 2, "SAPopSelectionWorker thread entered");
  while (true) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return gate_ || stop_.load(); });
    }
    if (stop_) break;
    switch (executePopSelection()) {
      case POP_SELECTION_SKIPPED: ZLOG(steering, 2, "PoP selection cycle skipped"); break;
      case POP_SELECTION_CANCELLED: ZLOG(steering, 2, "PoP selection cycle cancelled"); break;
      case POP_SELECTION_SUCCESS: ZLOG(steering, 2, "PoP selection cycle succeeded"); break;
      default: ZLOG(steering, 3, "PoP selection cycle failed"); break;
    }
    if (stop_) break;
    cancellableWait(static_cast<uint64_t>(interval_.load()) * 60000u);
  }
  ZLOG(steering, 2, "SAPopSelectionWorker thread exiting");
}

void SAPopSelectionWorker::record(std::unique_ptr<SAPopSelectionSampleHistory::Sample> s, PopSelectionResult r,
                                  int code, std::chrono::steady_clock::time_point start) {
  try {
    s->result = r;
    s->errorCode = static_cast<uint32_t>(std::abs(code));
    s->duration = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    history_.push(std::move(s));
  } catch (const std::exception& e) {
    ZLOG(steering, 4, "Failed to record PoP selection sample: %s", e.what());
  }
}

PopSelectionResult SAPopSelectionWorker::executePopSelection() {
  auto sample = std::make_unique<SAPopSelectionSampleHistory::Sample>();
  sample->timestamp = nowMs();
  const auto start = std::chrono::steady_clock::now();
  if (!settings_ || !runtime_) {
    ZLOG(steering, 3, "executePopSelection: session context missing");
    record(std::move(sample), POP_SELECTION_SKIPPED, ERR_INTERNAL, start);
    return POP_SELECTION_SKIPPED;
  }
  ZLOG(steering, 2, "Starting PoP selection run");
  SteeringConfig cfg = SteeringConfig::fromSettings(*settings_, runtime_.get());
  SteeringTelemetry telemetry(cfg.segmentId, cfg.segmentUuid);
  Steering steering(std::move(cfg), &telemetry);
  steering.setConnectedPop(connectedPopName_, connectedPopIp_);
  steering.setSleeper(this);
  steering.setAbortOnInterruptedSleep(true);
  steering.setStopRequestPtr(this);
  if (geoRetryDelay_ != nullptr) steering.setGeoRetryDelay(geoRetryDelay_);
  ZLOG(steering, 2, "===== Standalone PoP selection settings =====");
  steering.log(2);
  SteeringSegment segment;
  GeoInfo geo;
  std::unique_ptr<LocationRestrictions> limitations;
  std::unique_ptr<steering_candidate[]> candidates;
  bool probed = false;
  uint32_t count = 0;
  const int rc = steering.getRequiredInfoAndCandidates(segment, geo, limitations, probed, count, candidates);
  if (stop_) {
    ZLOG(steering, 2, "PoP selection cancelled (error: %d (%s))", rc, zavo_get_error_string(rc));
    record(std::move(sample), POP_SELECTION_CANCELLED, rc, start);
    return POP_SELECTION_CANCELLED;
  }
  if (rc != 0) {
    ZLOG(steering, 4, "PoP selection failed (error: %d (%s))", rc, zavo_get_error_string(rc));
    record(std::move(sample), POP_SELECTION_FAILURE, rc, start);
    return POP_SELECTION_FAILURE;
  }
  ZLOG(steering, 2, "===== Standalone PoP selection completed =====");
  ZLOG(steering, 2, "Geo info - country: %s, lat: %f, lon: %f", geo.country, geo.latitude, geo.longitude);
  ZLOG(steering, 2, "Candidates: %u (probe %s)", count, probed ? "succeeded" : "failed");
  sample->probeSuccess = probed;
  sample->geoCountry.assign(geo.country, strnlen(geo.country, sizeof geo.country));
  for (uint32_t i = 0; i < count; ++i) {
    const steering_candidate& c = candidates[i];
    ZLOG(steering, 1, "Candidate %u - IP: %s, name: %s, RTT: %u ms, WNP: %.3g, country: %.2s", i,
         ipText(c.ip).c_str(), c.pop_name, c.rtt, c.weighted_penalty, c.pop_cc);
    sample->candidates.push_back(SAPopSelectionSampleHistory::makeCandidate(c));
  }
  record(std::move(sample), POP_SELECTION_SUCCESS, 0, start);
  return POP_SELECTION_SUCCESS;
}

}  // namespace zavo::zavolib

namespace zavo::zavolib {

SaPopSelectionConnectParams makeSAPopSelectionConnectParams(const connect_arg& arg) {
  SaPopSelectionConnectParams p;
  p.accountId = arg.account_id;
  if (arg.is_user_id_set) p.userId = arg.user_id;
  p.destPort = static_cast<uint16_t>(arg.dest_port);
  return p;
}

std::unique_ptr<SAPopSelectionWorker> createSAPopSelectionWorker(context* ctx) {
  ZavoContext* o = owner(ctx);
  if (o == nullptr || !o->saPopSelectionSnapshot) {
    ZLOG(steering, 3, "SAPopSelectionWorker::create: no connect_arg snapshot on ZavoContext; skipping");
    return nullptr;
  }
  const SaPopSelectionConnectParams& snap = *o->saPopSelectionSnapshot;
  const formation_t formation = o->saPopSelectionFormation < 24 ? o->saPopSelectionFormation : 0;
  std::shared_ptr<SAPopSelectionSettings> settings;
  if (o->workFolder.empty()) {
    ZLOG(steering, 4, "buildSAPopSelectionSettings: work_folder_path is missing");
  } else {
    try {
      const std::string version(ctx->dev_info.client_version_name,
                                strnlen(ctx->dev_info.client_version_name, sizeof ctx->dev_info.client_version_name));
      settings = std::make_shared<SAPopSelectionSettings>(ctx->dev_info.device_id, o->workFolder, version, formation);
      settings->loadAccountSettings(snap.accountId);
      settings->setAllowTcpConnection(ctx->disable_tcp_connection == 0);
      settings->setForceTcpConnection(ctx->force_tcp_connection != 0);
    } catch (const std::exception& e) {
      ZLOG(steering, 4, "buildSAPopSelectionSettings: exception: %s", e.what());
      settings.reset();
    }
  }
  if (!settings) {
    ZLOG(steering, 4, "SAPopSelectionWorker::create: failed to build settings");
    return nullptr;
  }
  auto runtime = std::make_shared<SAPopSelectionRuntimeArgs>(snap.accountId, snap.userId, std::nullopt, snap.destPort);
  ZLOG(steering, 2, "SAPopSelectionWorker: authenticated - creating PoP selection worker");
  char ip[INET6_ADDRSTRLEN] = {};
  if (ctx->pop_addr.ss_family != 0) get_ip_string(&ctx->pop_addr, ip, sizeof ip);
  return std::make_unique<SAPopSelectionWorker>(settings, runtime,
                                                std::string(ctx->server_name, strnlen(ctx->server_name, sizeof ctx->server_name)),
                                                std::string(ip).substr(0, 49), saPopSelectionSampleHistory());
}

std::unique_ptr<SAPopSelection> SAPopSelection::create(context* ctx, int64_t intervalMinutes) {
  auto w = createSAPopSelectionWorker(ctx);
  if (!w) return nullptr;
  w->setIntervalFromConfig(intervalMinutes);
  w->reconcileRunGate(true);
  if (!w->start()) {
    ZLOG(steering, 4, "SAPopSelection: worker thread did not start");
    return nullptr;
  }
  ZLOG(steering, 2, "SAPopSelection worker started");
  ZLOG(steering, 2, "SAPopSelection created");
  return std::make_unique<SAPopSelection>(std::move(w));
}

SAPopSelection::~SAPopSelection() {
  worker_.reset();
  ZLOG(steering, 2, "SAPopSelection destroyed");
}

void SAPopSelection::applyConfiguration(bool enabled, int64_t intervalMinutes) {
  worker_->setIntervalFromConfig(intervalMinutes);
  worker_->reconcileRunGate(enabled);
}

void applySaPopSelectionConfiguration(context* ctx, bool enabled, int64_t intervalMinutes) {
  ZavoContext* o = owner(ctx);
  if (o == nullptr) return;
  if (ctx->state != STATE_AUTHENTICATED) {
    o->saPopSelection.reset();
    return;
  }
  if (o->saPopSelection) {
    o->saPopSelection->applyConfiguration(enabled, intervalMinutes);
  } else if (enabled) {
    o->saPopSelection = SAPopSelection::create(ctx, intervalMinutes);
  }
}

void onSaPopSelectionTunnelAuthenticated(context* ctx) {
  ZavoContext* o = owner(ctx);
  if (o == nullptr) return;
  if (ctx->state != STATE_AUTHENTICATED) {
    ZLOG(steering, 1, "ZavoContext::onSaPopSelectionTunnelAuthenticated skipped - state is %d", ctx->state.load());
    return;
  }
  applySaPopSelectionConfiguration(ctx, o->settings.flag("sa_pop_selection_enabled"),
                                   o->settings.number("sa_pop_selection_interval_mins"));
}

void destroySaPopSelection(context* ctx) {
  if (ZavoContext* o = owner(ctx)) o->saPopSelection.reset();
}

void clearSaPopSelectionSession(context* ctx) {
  if (ZavoContext* o = owner(ctx)) {
    o->saPopSelection.reset();
    o->saPopSelectionSnapshot.reset();
  }
}

}  // namespace zavo::zavolib
