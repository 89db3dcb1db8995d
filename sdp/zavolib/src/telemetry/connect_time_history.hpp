// Connect-time history: the last 20 connect-time measurements of this process,
// kept in memory (nothing on disk) and served as the JSON page
// "zavolib/connect-time/history.json".
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/time_measure.hpp"

namespace zavo {

class ConnectTimeHistory {
 public:
  static constexpr size_t kCapacity = 20;

  struct Phase {
    uint32_t eventId = 0;
    std::string name;
    uint64_t durationMs = 0;
    bool direct = false;  // measured directly, not as the gap to the previous timepoint
    uint32_t fromEventId = 0;
    std::string fromName;
    std::vector<Phase> phases;  // of the nested submodule
  };

  struct Record {
    uint64_t connect = 0;  // the total after this record was counted
    uint64_t timestampMs = 0;
    uint64_t totalDurationMs = 0;
    uint64_t sleepDurationMs = 0;
    bool userInteraction = false;
    std::vector<Phase> phases;
  };

  // Adds one record (stamped now) when the measure yields at least one phase.
  void record(const zavo::rt::TimeMeasure& measure);
  // Counts and appends the record, keeping the newest 20.
  void push(Record record);
  // Replaces `out` by the history page.
  void jsonPrint(nlohmann::ordered_json& out) const;

 private:
  mutable std::mutex mutex_;
  uint64_t total_ = 0;
  std::deque<Record> records_;
};

// The process-wide history (created on first use, kept until the process ends).
ConnectTimeHistory& connectTimeHistory();

class ConnectTimeWriterContext final : public zavo::rt::TimeMeasure::IWriterNestingContext {
 public:
  explicit ConnectTimeWriterContext(uint32_t level) : level_(level) {}
  uint32_t nestingLevel() const override { return level_; }
  std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t id) override;

  std::vector<ConnectTimeHistory::Phase> phases;
  std::optional<ConnectTimeHistory::Phase> pending;

 private:
  uint32_t level_;
};

class ConnectTimeWriter final : public zavo::rt::TimeMeasure::IWriter {
 public:
  using Duration = zavo::rt::TimeMeasure::Duration;
  using Context = zavo::rt::TimeMeasure::IWriterNestingContext;

  void writeTimeInfoEmpty(Context& ctx) override;
  void writeTimeInfo(Context& ctx, uint32_t id, const char* name, std::optional<Duration> duration, uint32_t fromId,
                     const char* fromName) override;
  void writeTimeInfoDone(Context& ctx, Context* child) override;
  void finalize(Context& ctx, std::optional<Duration> total, std::optional<Duration> sleep) override;
  std::unique_ptr<Context> createInitialContext() override;

  uint64_t totalDurationMs = 0;
  uint64_t sleepDurationMs = 0;
  std::vector<ConnectTimeHistory::Phase> phases;
};

}  // namespace zavo
