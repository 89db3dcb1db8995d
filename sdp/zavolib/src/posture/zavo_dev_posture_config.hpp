// Periodic device posture (C++ side): the per-context state, what the tunnel
// loop provides to it, and the pushed values it follows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "zavolib/zavo_dev_posture_config.h"

namespace proto::dtls_cmd_v2 {
class DevicePostureReportReq;
}

namespace zavo::zavolib {

// What the library collects with when it collects the posture itself
// (posture_periodic_collect); the loop adds the host's device callbacks.
struct PostureCollectRequest {
  uint32_t periodSec = 0;
  bool spawnProcess = false;
  std::string mockPath;  // empty: no mock file
  const zavo_dev_posture_config_t* config = nullptr;
  bool forced = false;
};

// The tunnel loop's side of the periodic report. Implemented by the library
// core; every call may come from the posture thread except where noted, and
// must stay safe after the context is gone (the thread may outlive a stop
// that timed out).
class IPostureLoop {
 public:
  virtual ~IPostureLoop() = default;
  virtual bool isAuthenticated() = 0;
  virtual bool isInterrupted() = 0;
  virtual bool isTunnelConnected() = 0;  // loop thread
  // init_posture_periodic_collect_pb / posture_periodic_collect_pb.
  virtual void initPeriodicReport() = 0;
  virtual void setPeriodicReport(const uint8_t* pb, size_t len) = 0;
  // posture_periodic_collect: 0, or 47 when the collection failed.
  virtual int collect(const PostureCollectRequest& request) = 0;
  // Queues the sending of the periodic report on the loop thread (a local
  // message with posture_periodic_send_cb).
  virtual void postPeriodicSend() = 0;
  // posture_periodic_send, on the loop thread: 0 when sent.
  virtual int sendPeriodicReport() = 0;
  virtual int reconnect() = 0;  // zavo_reconnect, loop thread
  virtual void setAntiMalwareRtpPolicy(uint32_t policy) = 0;
  virtual void setMaxWaitOnRunningCollection(uint32_t seconds) = 0;
};

// Per-context state of the periodic posture (shared with the posture
// thread, so that a thread left running after a stop never reaches a freed
// context).
struct DevicePostureContext {
  std::atomic<uint32_t> periodSec{0};    // 0 = off
  std::atomic<uint32_t> timerId{0};      // 0 = none
  std::atomic<bool> forced{false};
  std::atomic<uint64_t> productsBitmask{0};
  std::atomic<bool> cacheEnabled{false};  // from the registration answer
  std::atomic<bool> mockDisabled{false};  // no mock-file lookup
  std::atomic<bool> spawnProcess{false};  // pushed posture setting, given to a login's posture configuration
  std::atomic<bool> productionPop{false};  // from the registration: no mock file on production PoPs
  std::atomic<uint32_t> maxWaitSec{0};    // on a running collection (configuration)
  std::atomic<int32_t> lastState{0};      // last posture result (-15 while a report is in flight)
  std::shared_ptr<IPostureLoop> loop;     // set by the library core before the loop runs
};

// The pushed values the periodic posture follows (filled from the
// configuration record by the configuration module).
struct PostureConfigurationUpdate {
  uint32_t dev_posture_periodic_report_secs = 0;
  uint32_t dev_posture_anti_malware_rtp_policy = 0;
  uint32_t dp_max_wait_on_running_collection_sec = 0;
};

int zavo_device_posture_apply_configuration(context* ctx, const PostureConfigurationUpdate& update);

// How long a stop waits for the posture thread before leaving it to end on
// its own.
void setPostureThreadStopWait(std::chrono::milliseconds wait);
// Whether a posture thread is running (tests).
bool postureThreadRunning();

}  // namespace zavo::zavolib

namespace zavo::posture {
// The report as compact JSON with the schema's field names; empty on failure.
std::string dump_pb_report_to_string(const proto::dtls_cmd_v2::DevicePostureReportReq& report);
}  // namespace zavo::posture
