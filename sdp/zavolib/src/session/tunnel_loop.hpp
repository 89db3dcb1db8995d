// The worker loop of a connected tunnel. The thread that runs it (the one
// that called zavo_run) alone touches the secure channel, the timers, the
// pending tunnel commands and the read ends of the worker pipe and the packet
// ring; other threads reach it through local messages and the ring.
//
// One round: wait for the channel, the pipe and the host's tunnel device;
// read and dispatch what the PoP sent; run the local messages; send the
// queued packets and those of the tunnel device; keep the PoP alive; run the
// timers. The loop ends with the code of the first thing that ends it.
#pragma once

#include <tunnel_commands/dispatcher.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "auth/zavo_config_pull.hpp"
#include "base/context.hpp"
#include "channel/worker_pipe.hpp"

namespace zavo::zavolib {

class TunnelCapture;

// The worker's view of one tunnel. Built by the session driver after the
// channel is connected and registered; run() returns the code that ended it.
class TunnelLoop final : public commands::CommandHost {
 public:
  explicit TunnelLoop(context* ctx);
  ~TunnelLoop() override;
  TunnelLoop(const TunnelLoop&) = delete;
  TunnelLoop& operator=(const TunnelLoop&) = delete;

  // tunnel_loop: the code that ended the loop (positive); *reconnect tells
  // whether a fast reconnection is advised.
  int run(bool* reconnect);

  commands::CommandDispatcher& dispatcher() { return dispatcher_; }
  uint64_t keepalivesSent() const { return keepalivesSent_; }
  const commands::RttStats& keepaliveRtt() const { return rtt_; }

  // CommandHost
  commands::Result writeToTunnel(std::span<const uint8_t> message) override;
  void reportStep(std::string_view category, std::string_view function, std::string_view text, int code) override;
  void forgetCurrentPop() override;
  void receivedConfiguration(const commands::ConfigurationUpdate& update) override;
  // The device record's operating-system family.
  uint32_t deviceOsType() const override;

 private:
  static int readHandler(context* ctx, void* self, tunnel_read_state* rs);
  int handleMessage(tunnel_read_state* rs);
  int handleData(const uint8_t* pkt, uint32_t len);
  int handlePipeMessage(uint32_t type, std::span<const uint8_t> payload);
  int handleLocal(uint32_t kind, std::span<const uint8_t> data);
  int handleSuspend();
  int sendQueued();
  int sendFromTunnelDevice();
  void pauseSending();
  void handleInactivity();
  void runTimers();
  int pollTimeoutMs() const;

  // Keepalives.
  void startKeepalive();
  static void keepaliveTimerCb(timer_set* set, void* self);
  static void resumeSendingCb(timer_set* set, void* self);
  void sendKeepaliveRequest();
  // Every 30 s a keepalive measures the round trip, busy tunnel or not.
  void setRttUpdateTimer();
  void setRecurringRttUpdateTimer();  // the first one, when the loop starts
  static void rttUpdateTimerCb(timer_set* set, void* self);

  int finish(int code, bool* reconnect);

  context* ctx_;
  commands::CommandDispatcher dispatcher_;
  WorkerPipeReader pipe_;
  std::chrono::steady_clock::time_point lastRead_;
  std::chrono::steady_clock::time_point timerTick_;
  bool sendingPaused_ = false;
  uint32_t pauseTimer_ = 0;
  bool dataWaits_ = false;
  int endCode_ = 0;  // set by a local message or command that ends the loop
  // Keepalive state.
  uint32_t keepaliveTimer_ = 0;
  uint32_t keepaliveRetries_ = 0;
  bool keepaliveAnswered_ = false;
  uint64_t keepalivesSent_ = 0;
  KeepaliveTracker keepalive_;  // the oldest unanswered keepalive (monotonic ms)
  commands::RttStats rtt_;
  uint32_t rttTimer_ = 0;
  uint8_t txBuf_[MAX_TUNNEL_MSG_SIZE];
};

// Whether a loop that ended with `code` should be followed by a fast
// reconnection (fast-reconnection type 1 disables it).
bool should_fast_reconnect_post_tunnel_loop(const context* ctx, int code);

}  // namespace zavo::zavolib
