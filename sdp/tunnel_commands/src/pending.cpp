#include <tunnel_commands/pending.hpp>

#include "log.hpp"

#include <algorithm>
#include <vector>

namespace zavo::zavolib::commands {

void RttStats::add(uint32_t sample) {
  if (sample == 0) return;
  last = sample;
  if (count == 0) {
    avg = min = max = sample;
  } else {
    avg = static_cast<uint32_t>((static_cast<uint64_t>(sample) + static_cast<uint64_t>(count) * avg) /
                                (static_cast<uint64_t>(count) + 1));
    max = std::max(max, sample);
    min = std::min(min, sample);
  }
  ++count;
}

void PendingCommands::add(uint32_t commandId, uint32_t correlationId, uint32_t timeoutSec,
                          ResponseCallback callback, uint16_t extraWaitSec) {
  if (timeoutSec == 0) {
    TC_WARN("tun cmd v2 is sent without a timeout (corr_id={})", correlationId);
    return;
  }
  const auto now = clock_.steadyNow();
  entries_.push_front(Entry{commandId, correlationId, now, now + std::chrono::seconds(timeoutSec),
                            extraWaitSec, false, std::move(callback)});
}

bool PendingCommands::dispatchResponse(uint32_t commandId, uint32_t correlationId,
                                       const ProtobufCMessage* response) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.correlationId == correlationId && e.commandId == commandId;
  });
  if (it == entries_.end()) {
    TC_ERROR("no matching pending tun command with correlation id {}", correlationId);
    return false;
  }
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(clock_.steadyNow() - it->sentAt).count();
  const auto rtt = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
  rtt_.add(rtt);
  TC_DEBUG("tun cmd v2 corr id {} response rtt={}ms", correlationId, rtt);
  TC_TRACE("command {}: received response", commandId);
  // Unlink before the call, so a callback that sends a new request sees a
  // consistent table.
  Entry entry = std::move(*it);
  entries_.erase(it);
  TC_DEBUG("message {}: removing after {}", commandId, "receiving response");
  if (entry.callback) entry.callback(correlationId, false, response);
  return true;
}

void PendingCommands::expire() {
  const auto now = clock_.steadyNow();
  // Collect first: callbacks may add entries.
  std::vector<Entry> fired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    if (!it->extended) {
      TC_TRACE("command {}: timed out", it->commandId);
      if (it->callback) fired.push_back(Entry{*it});
    }
    if (it->extraWaitSec != 0) {
      TC_DEBUG("message {}: waiting another {} seconds for response", it->commandId, it->extraWaitSec);
      it->deadline = now + std::chrono::seconds(it->extraWaitSec);
      it->extended = true;
      it->extraWaitSec = 0;
      ++it;
    } else {
      TC_DEBUG("message {}: removing after {}", it->commandId, "timeout");
      it = entries_.erase(it);
    }
  }
  for (auto& e : fired) e.callback(e.correlationId, true, nullptr);
}

std::optional<std::chrono::steady_clock::time_point> PendingCommands::nextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& e : entries_)
    if (!next || e.deadline < *next) next = e.deadline;
  return next;
}

}  // namespace zavo::zavolib::commands
