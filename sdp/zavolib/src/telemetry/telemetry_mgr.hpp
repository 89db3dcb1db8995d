// TelemetryMgr: keeps one client-notifications record (a header describing
// the client and a list of events) in a TelemetryEventStorage and uploads it
// in batches from its upload thread ("TelemetryMgrUpload").
//
// Every entry is called with the process-wide telemetry mutex held (the flat
// interface in telemetry_api.h takes it); the upload thread takes the same
// mutex for each pass and releases it only while the request runs.
//
// Batching: a pass every 10 s. An upload is due when more than 60 s have
// passed since the last successful upload and an event is buffered, or when
// more than 1800 s (3600 s while the client is idle) have passed. More than
// 1000 buffered events are trimmed to the newest 1000. A failed upload puts
// its events back (they go out with the next upload); only a success resets
// the last upload time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "zavolib/telemetry_api.h"
#include "telemetry/telemetry_pbs.hpp"
#include "telemetry/time_measure.hpp"

namespace zavo::zavolib {

using ClientState = Proto__ClientNotifications__ClientState;
using EventType = Proto__ClientNotifications__EventType;

// Time source of the manager: monotonic seconds and the upload thread's wait
// between passes (a virtual clock in tests).
class TelemetryClock {
 public:
  virtual ~TelemetryClock() = default;
  virtual uint32_t monotonicSeconds() = 0;
  // Waits on cv (lock held on entry and return) until stop() is true or
  // `seconds` have passed on this clock.
  virtual void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t seconds,
                       const std::function<bool()>& stop) = 0;
};
// Monotonic seconds of the library and the steady clock for the wait.
std::shared_ptr<TelemetryClock> systemTelemetryClock();

// Lock-guarded view of the library context. Getters answer absent when no
// context is bound.
class SafeZavoContextPtr {
 public:
  void setContext(context* ctx);
  void resetContext();
  // Unbinds only when `ctx` is the bound context; true when it was.
  bool resetContextIf(const context* ctx);
  std::optional<uint32_t> getPreviousConnectedPopIp() const;
  std::unique_ptr<ConnectedSteeringCandidate> takePendingConnectedSteeringCandidate();
  std::optional<bool> isUsingSteering() const;
  std::optional<bool> isInOfficeMode() const;
  std::optional<bool> isTcpMode() const;
  std::optional<bool> wasConnected() const;
  std::optional<telemetry_state_t> getTelemetryState() const;
  std::optional<std::string> getTelemetryServerUrl() const;
  std::optional<std::string> getCustomHttpsCAAuthorities() const;

 private:
  context* ctx_ = nullptr;
  mutable std::shared_mutex mutex_;
};

// What one upload took out of the storage; put back when the upload fails.
struct TelemetryBatch {
  std::vector<std::unique_ptr<pbs::ClientEvent>> events;
  std::optional<pbs::ClientError> clientError;
  std::optional<Proto__ClientNotifications__ClientErrorCode> latestError;
  std::unique_ptr<pbs::ClientStats> stats;
};

class TelemetryEventStorage {
 public:
  using Record = Proto__ClientNotifications__ClientNotifications;
  explicit TelemetryEventStorage(log_desc* log);
  TelemetryEventStorage(const TelemetryEventStorage&) = delete;
  TelemetryEventStorage& operator=(const TelemetryEventStorage&) = delete;

  // Drops the events, the latest error, the client error and the statistics.
  void clean();
  void cleanEvents();
  void setClientError(const pbs::ClientError* error);
  size_t addClientEvent(std::unique_ptr<pbs::ClientEvent> event);
  void setPopIp(uint32_t addr);
  void setSdpUserInfo(const zavo_telemetry_sdp_user_info* info);
  void setServerInfo(const char* name, uint32_t id);
  pbs::ClientStats& clientStats();
  std::vector<uint8_t> packData();

  // Moves the events, errors and statistics out (the storage is then clean).
  TelemetryBatch takeBatch();
  // Puts a batch whose upload failed back, before the events recorded since;
  // errors and statistics recorded since win over the batch's.
  void restoreBatch(TelemetryBatch batch);
  // Drops the oldest events beyond `cap`; returns how many were dropped.
  size_t trimOldest(size_t cap);

  Record& record() { return record_; }
  const Record& record() const { return record_; }
  size_t eventCount() const { return events_.size(); }
  const pbs::ClientEvent& event(size_t i) const { return *events_[i]; }

 private:
  void syncEvents();

  log_desc* log_;
  Record record_;
  std::vector<std::unique_ptr<pbs::ClientEvent>> events_;
  std::vector<Proto__ClientNotifications__ClientEvent*> eventPointers_;
  pbs::ClientError clientError_;
  std::string popIpText_, popName_;
  pbs::ClientUserInfo userInfo_;
  std::unique_ptr<pbs::ClientStats> stats_;
};

class TelemetryMgr {
 public:
  static constexpr uint32_t kEventsDueIntervalSec = 60;
  static constexpr uint32_t kMaxWaitSec = 1800;
  static constexpr uint32_t kMaxWaitIdleSec = 3600;
  static constexpr size_t kMaxBufferedEvents = 1000;
  static constexpr uint32_t kPassIntervalSec = 10;

  using AttachStep = std::function<void(pbs::ClientEvent&)>;
  using StartupHook = std::function<void(log_desc*)>;

  TelemetryMgr(log_desc* log, std::mutex& telemetryMutex, std::shared_ptr<TelemetryClock> clock = nullptr);
  virtual ~TelemetryMgr();
  TelemetryMgr(const TelemetryMgr&) = delete;
  TelemetryMgr& operator=(const TelemetryMgr&) = delete;

  // Posts one packed record; true on success.
  virtual bool uploadData(const std::string& url, const std::vector<uint8_t>& data,
                          const std::optional<std::string>& customCaAuthorities);

  // Recording entries: true when recorded, false while telemetry is disabled.
  bool handleEvent(ClientState state, EventType type, uint32_t arg, const pbs::PbClientErrors* errors);
  bool handleEventWithExtraData(ClientState state, EventType type, uint32_t arg, const pbs::PbClientErrors* errors,
                                pbs::ExtraDataHolder extra);
  bool onClientEvent(EventType type);
  bool onClientEventWithExtraData(EventType type, const pbs::PbClientErrors* errors, pbs::ExtraDataHolder extra);
  bool sendClientTimeInfo(const zavo::rt::TimeMeasure* measure, bool includeNames);
  bool setConnectionCacheReport(const zavo_telemetry_connection_cache_report& report);
  ClientState getCurrState() const;

  void setAccountUserId(uint32_t account, uint32_t user);
  bool setAccountUserIdInternal(uint32_t account, uint32_t user, bool reset);
  void setSdpUserInfo(const zavo_sdp_user_id* id, const zavo_telemetry_sdp_user_info* info);
  void setServerInfo(const char* name, uint32_t id);
  void setConnectionArg(const connect_arg* arg);
  void setTelemetryState(telemetry_state_t state);
  void setTelemetryUrl(const std::optional<std::string>& url);
  void updateTelemetryUrl();
  pbs::ClientStats& clientStats() { return storage_.clientStats(); }

  bool initTelemetryMgr(StartupHook hook = {});
  void onContextCreated(context* ctx);
  void beforeContextDestroyed();
  bool forgetContext(const context* ctx) { return context_.resetContextIf(ctx); }
  void cleanupTelemetryMgr();
  void joinUploadThread();

  TelemetryEventStorage& storage() { return storage_; }
  const std::string& telemetryUrl() const { return telemetryUrl_; }
  telemetry_state_t telemetryState() const { return telemetryState_; }
  bool uploadThreadRunning() const { return uploadThreadRunning_.load(); }
  std::condition_variable& wakeupCondition() { return wakeup_; }

 protected:
  bool handleEventWithExtraInfoFunc(ClientState state, EventType type, uint32_t arg,
                                    const pbs::PbClientErrors* errors, const AttachStep& attach);
  void setClientState(pbs::ClientEvent& event, ClientState state);
  void setCurrentPop(pbs::ClientEvent& event);
  bool isIdle() const;

  log_desc* log_;
  std::mutex& mutex_;
  TelemetryEventStorage storage_;
  uint32_t pendingPopAddr_ = 0;
  uint32_t lastEventTime_ = 0;
  uint32_t stateEnteredTime_ = 0;
  SafeZavoContextPtr context_;
  telemetry_state_t telemetryState_ = TELEMETRY_STATE_ENABLED;
  connect_arg connectArg_{};
  device_info deviceInfo_{};
  bool deviceInfoTaken_ = false;
  std::string telemetryUrl_;
  std::string refusedUrl_;
  // When not 0: with this many events waiting for upload a new event is not
  // stored (its state still counts).
  size_t maxWaitingEvents_ = 0;

 private:
  void uploadDataThreadProcSafe();
  void uploadDataThreadProc();
  bool uploadPass(uint32_t& lastUploadTime);

  std::shared_ptr<TelemetryClock> clock_;
  std::atomic<bool> stop_{false};
  StartupHook startupHook_;
  std::atomic<bool> uploadThreadRunning_{false};
  std::thread uploadThread_;
  std::condition_variable wakeup_;
};

}  // namespace zavo::zavolib

namespace zavo::zavolib {

// The manager behind the flat interface: turns each library event into a
// client state and an event type (see telemetry_api.cpp for the table).
class TelemetryMgrCallbacks : public TelemetryMgr {
 public:
  using TelemetryMgr::TelemetryMgr;

  void onProcessInit();
  void setIsInZavoEnv(bool inEnv);
  void onConnecting(int code, int arg);
  int onConnected();
  void onDisconnected(int errorCode);
  int onUtConnectedReauthentication(int arg);
  void inCaptivePortalEnv();
  void onUserDisconnected();
  void tunnelEnteredAuthState();
  void onLoginViaBrowser();
  void onLoginWithToken();
  void onConnectionAttemptFailed(int code);
  void onRegisterError(int code);
  void onDnsPopDiscovery(int resolveMethod, bool behindEdgelet, const zavo_sorted_pops* sortedPops);
  void onRegisterZavodError(int value);
  void onDemTelemetry(const uint8_t* bytes, size_t len);
  void onCnnectedWithUnauthTunnel();
  void onConnectFail(int ret);
  void setDeviceInfo(const device_info& info);
  void setClientStatsValue(uint32_t id, uint64_t value);

 private:
  pbs::ExtraDataHolder getSteeringConnectExtraData();
  void recordWithLegacyError(ClientState state, EventType type, uint32_t arg, int legacy);
};

// The process-wide telemetry mutex.
std::mutex& telemetryMutex();
// Runs fn on the process-wide manager under the telemetry mutex (for status
// pages and tests); false when there is no manager.
bool withTelemetryMgr(const std::function<void(TelemetryMgrCallbacks&)>& fn);
// Called by every context as it is destroyed: the manager forgets it if it is
// the bound one (quietly; there may be no manager at all).
void telemetryContextDestroyed(const context* ctx);

}  // namespace zavo::zavolib
