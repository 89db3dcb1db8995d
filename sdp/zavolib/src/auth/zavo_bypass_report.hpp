// Always-on bypass reports that the tunnel could not carry: kept in
// "bypass-<account>-<user>.json" in the work folder (a JSON array) and sent
// again once the tunnel is authenticated.
//
// A stored report leaves the file only when the service acknowledged it: the
// file is rewritten (atomically: temporary file, fsync, rename) after each
// acknowledgement, from its current content, so reports stored meanwhile are
// kept. A report whose send timed out or could not be handed to the worker
// stays. An element that can never be sent (not an object, a key missing or
// mistyped) is dropped with a log line; the others are sent.
//
// Log lines go to "zavoapi"; a report's reason is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel_commands/pending.hpp"
#include "tunnel_commands/session_control.hpp"

namespace zavo::zavolib {

using BypassReport = commands::BypassEvent;

enum class BypassSendOutcome { Acknowledged, TimedOut };
using BypassSendCompletion = std::function<void(BypassSendOutcome)>;
// Hands one report to the worker; false when it could not be handed over
// (the completion then never runs). The completion runs once, on any thread.
using BypassSender = std::function<bool(const BypassReport&, BypassSendCompletion)>;

// The pending-request callback of the report command mapped onto a
// completion (a time-out or an answer).
commands::ResponseCallback bypassResponseCallback(BypassSendCompletion completion);

inline constexpr size_t kBypassReasonMax = 199;
inline constexpr size_t kBypassFileTextMax = 2048;
inline constexpr size_t kBypassPathMax = 4096;

// Owned by the context: it must outlive the sends it started (the worker
// completes or times out every pending request before the context goes).
class BypassReportStore {
 public:
  BypassReportStore(std::string workFolder, uint32_t accountId, uint32_t userId);

  // "<folder>[/]bypass-<account>-<user>.json"; none without a folder or when
  // longer than kBypassPathMax.
  static std::optional<std::string> pathFor(const std::string& workFolder, uint32_t accountId, uint32_t userId);

  // Appends one report. False (file unchanged) when the file holds JSON that
  // is not an array or cannot be written. When the printed list would pass
  // kBypassFileTextMax characters the oldest reports give way (logged).
  bool store(const BypassReport& report);

  // Sends every stored report not already in flight; each leaves the file
  // when acknowledged. True when at least one report was handed over.
  bool sendPending(const BypassSender& sender);

  // The reports the file holds now (well-formed ones).
  std::vector<BypassReport> stored() const;
  const std::string& path() const { return path_; }

 private:
  bool storeLocked(const BypassReport& report);
  bool removeLocked(const BypassReport& report);

  std::string path_;
  mutable std::mutex mu_;
  std::vector<BypassReport> inFlight_;
};

// The sender side of a bypass report: sends it when the tunnel is
// authenticated, else stores it; a report whose send times out or cannot be
// handed over is stored too.
class BypassReporter {
 public:
  BypassReporter(BypassReportStore& store, std::function<bool()> authenticated, BypassSender sender);

  // True when the report was handed to the worker. With `wait` the call
  // blocks until the send completed, at most waitLimit.
  bool report(const BypassReport& report, bool wait,
              std::chrono::milliseconds waitLimit = std::chrono::seconds(3));

  // On entering the authenticated state.
  bool sendPending() { return store_.sendPending(sender_); }

 private:
  BypassReportStore& store_;
  std::function<bool()> authenticated_;
  BypassSender sender_;
};

}  // namespace zavo::zavolib
