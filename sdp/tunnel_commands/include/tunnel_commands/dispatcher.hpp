#pragma once
// Receipt of tunnel commands: one received Command is parsed, dispatched by
// its id and type, answered where the client answers (echo, pmtud_test), and
// turned into a session outcome where one is due (reconnect, disconnect). The
// client's own requests are sent through here and their responses matched.
//
// A bad, unknown or unsupported command is dropped, counted and logged; it
// never ends the session. Only a SessionOutcome with action endSession does.
// Everything runs on the worker thread of the tunnel session.

#include <tunnel_commands/envelope.hpp>
#include <tunnel_commands/pending.hpp>
#include <tunnel_commands/result.hpp>
#include <tunnel_commands/session_control.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zavo::zavolib::commands {

// What the library's context provides to the command handling.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Writes one prepared tunnel message (header + Command) to the tunnel now.
  virtual Result writeToTunnel(std::span<const uint8_t> message) = 0;
  // A notable event for the host's report_step consumers.
  virtual void reportStep(std::string_view category, std::string_view function, std::string_view text,
                          int code) = 0;
  // The PoP asked for a reconnection: forget the current PoP (name, id,
  // server address; worker id -1) and the last registration.
  virtual void forgetCurrentPop() = 0;
  // The PoP pushed always-on settings.
  virtual void receivedConfiguration(const ConfigurationUpdate& update) = 0;
  // The device's operating-system family (ClientOsType number, from the
  // device information).
  virtual uint32_t deviceOsType() const = 0;
};

// Receive timestamps of a UDP tunnel message, in microseconds of the steady
// clock (CLOCK_MONOTONIC, the Clock's steadyNow()); zero when not taken.
struct RxTiming {
  uint64_t osTimeUs = 0;      // when the operating system received it
  uint64_t decodeTimeUs = 0;  // when it was decrypted
};

struct HandleResult {
  Result result = Result::ERR_OK;         // logged; never ends the session
  std::optional<SessionOutcome> outcome;  // what the session must do, if anything
};

struct CommandCounters {
  uint64_t unknownTunCmdV2 = 0;      // COUNTER_ERR_UNKNOWN_TUN_CMD_V2
  uint64_t unsupportedTunCmdV2 = 0;  // COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2
};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandHost& host, const Clock& clock = SystemClock::instance());

  // One received tunnel message of type 250 (its payload: the packed Command).
  HandleResult handle(std::span<const uint8_t> command, const RxTiming* timing = nullptr);

  // Writes a prepared request and, with a time-out, waits for its response.
  Result sendRequest(const OutgoingRequest& request, uint32_t timeoutSec, ResponseCallback callback,
                     uint16_t extraWaitSec = 0);

  // Time-outs of pending requests: wait until nextDeadline(), then expire().
  void expire() { pending_.expire(); }
  std::optional<std::chrono::steady_clock::time_point> nextDeadline() const { return pending_.nextDeadline(); }

  const PendingCommands& pending() const { return pending_; }
  const CommandCounters& counters() const { return counters_; }
  const RttStats& rtt() const { return pending_.rtt(); }
  uint64_t maxEchoDelayOsUs() const { return maxDelayOs_; }
  uint64_t maxEchoDelayDecodeUs() const { return maxDelayDecode_; }

 private:
  HandleResult handleRequest(const Proto__DtlsCmdV2__Command& cmd, const RxTiming* timing);
  HandleResult handleResponse(const Proto__DtlsCmdV2__Command& cmd);
  void answerEcho(const Proto__DtlsCmdV2__EchoReq& req, uint32_t correlationId, const RxTiming* timing);
  void answerPmtud(const Proto__DtlsCmdV2__PmtudTestReq& req, uint32_t correlationId);
  void sendResponse(uint32_t commandId, uint32_t correlationId, std::span<const uint8_t> payload);

  CommandHost& host_;
  const Clock& clock_;
  PendingCommands pending_;
  CommandCounters counters_;
  uint64_t maxDelayOs_ = 0;
  uint64_t maxDelayDecode_ = 0;
};

}  // namespace zavo::zavolib::commands
