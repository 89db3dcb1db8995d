// TimeMeasure: the timed phases of one connect. A list of timepoints, each
// with an identifier (a ConnectTimeIds value), an optional name, the time it
// was taken, an optional explicit duration and an optional nested measure of
// a submodule. Writers (telemetry, connect-time history) read a measure out
// through IWriter, one nesting context per level.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zavo::rt {

class TimeMeasure {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr uint32_t kNoFromId = 0xFFFFFFFFu;

  class IWriterNestingContext {
   public:
    virtual ~IWriterNestingContext() = default;
    virtual uint32_t nestingLevel() const = 0;
    virtual std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t id) = 0;
  };

  class IWriter {
   public:
    virtual ~IWriter() = default;
    virtual void writeTimeInfoEmpty(IWriterNestingContext& ctx) = 0;
    // duration: absent for the first timepoint unless it has an explicit
    // one; fromId is kNoFromId (and fromName null) for an explicit duration.
    virtual void writeTimeInfo(IWriterNestingContext& ctx, uint32_t id, const char* name,
                               std::optional<Duration> duration, uint32_t fromId, const char* fromName) = 0;
    virtual void writeTimeInfoDone(IWriterNestingContext& ctx, IWriterNestingContext* child) = 0;
    virtual void finalize(IWriterNestingContext& ctx, std::optional<Duration> total,
                          std::optional<Duration> sleep) = 0;
    virtual std::unique_ptr<IWriterNestingContext> createInitialContext() = 0;
  };

  // Plain text, one line per entry, 4 blanks of indentation per level and a
  // "<id>." prefix per enclosing entry. Durations in whole milliseconds.
  class DefaultStreamWriter final : public IWriter {
   public:
    explicit DefaultStreamWriter(std::ostream& out) : out_(out) {}
    void writeTimeInfoEmpty(IWriterNestingContext& ctx) override;
    void writeTimeInfo(IWriterNestingContext& ctx, uint32_t id, const char* name, std::optional<Duration> duration,
                       uint32_t fromId, const char* fromName) override;
    void writeTimeInfoDone(IWriterNestingContext& ctx, IWriterNestingContext* child) override;
    void finalize(IWriterNestingContext& ctx, std::optional<Duration> total, std::optional<Duration> sleep) override;
    std::unique_ptr<IWriterNestingContext> createInitialContext() override;

   private:
    std::ostream& out_;
  };

  // Maps an event id to its name, or null. Used for entries added without one.
  using NameFunction = std::function<const char*(uint32_t)>;

  TimeMeasure() = default;
  TimeMeasure(const TimeMeasure& other);
  TimeMeasure& operator=(const TimeMeasure& other);

  // The clock of timepoints taken without an explicit time (CLOCK_BOOTTIME).
  static Duration now();

  // Adds a timepoint taken now, or at the given time.
  void addTimepoint(uint32_t id, const char* name = nullptr);
  void addTimepointAt(uint32_t id, Duration at, const char* name = nullptr);
  // Adds a timepoint whose duration was measured directly.
  void addTimepointWithDuration(uint32_t id, Duration duration, const char* name = nullptr);
  // Attaches a submodule's measure to the last timepoint (ignored without one).
  void attachNested(std::shared_ptr<const TimeMeasure> nested);

  void setNameFunction(NameFunction fn);

  void addSleep(Duration d);
  // A second sleepStart restarts the sleep period. A sleepEnd without a
  // sleepStart counts the whole measure so far as asleep.
  void sleepStart();
  void sleepEnd();
  // Recorded sleep plus, while asleep, the running sleep period.
  Duration totalSleepDuration() const;
  void setIncludesUserInteraction(bool v);
  bool includesUserInteraction() const;
  size_t size() const;

  void writeTo(IWriter& writer) const;
  // The DefaultStreamWriter text.
  std::string toString() const;

 private:
  struct Timepoint {
    uint32_t id = 0;
    std::string name;
    bool hasName = false;
    Duration at{};
    std::optional<Duration> explicitDuration;
    std::shared_ptr<const TimeMeasure> nested;
  };
  void writeLevel(IWriter& writer, IWriterNestingContext& ctx) const;

  Duration totalSleepLocked() const;

  // Guards everything below; writers run on a copy taken under it.
  mutable std::mutex mu_;
  std::vector<Timepoint> points_;
  NameFunction nameFn_;
  std::optional<Duration> sleepStart_;
  Duration sleep_{};
  bool userInteraction_ = false;
};

}  // namespace zavo::rt
