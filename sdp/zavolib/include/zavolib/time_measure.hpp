// Connect-time measure: an ordered log of numbered time points and measured
// durations of one connect, with sleep accounting and a user-interaction
// flag, written through writer objects (text for the log here; history and
// telemetry writers elsewhere). Every operation takes the measure's lock;
// writers work on a copy.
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
  using Clock = std::chrono::steady_clock;
  using NameFn = std::function<const char*(uint32_t)>;
  using NowFn = std::function<Clock::time_point()>;

  class IWriterNestingContext {
   public:
    virtual ~IWriterNestingContext() = default;
    virtual int level() const = 0;
    virtual std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t id) = 0;
  };
  class IWriter {
   public:
    virtual ~IWriter() = default;
    virtual void writeTimeInfoEmpty(IWriterNestingContext* ctx) = 0;
    virtual void writeTimeInfo(IWriterNestingContext* ctx, uint32_t id, const char* name,
                               std::optional<std::chrono::nanoseconds> duration, int64_t refId, const char* refName) = 0;
    virtual void writeTimeInfoDone(IWriterNestingContext* ctx, IWriterNestingContext* child) = 0;
    virtual void finalize(IWriterNestingContext* ctx, std::optional<std::chrono::nanoseconds> total,
                          std::optional<std::chrono::nanoseconds> sleep) = 0;
    virtual std::unique_ptr<IWriterNestingContext> createInitialContext() = 0;
  };
  class DefaultStreamWriter final : public IWriter {
   public:
    explicit DefaultStreamWriter(std::ostream& os) : os_(os) {}
    void writeTimeInfoEmpty(IWriterNestingContext* ctx) override;
    void writeTimeInfo(IWriterNestingContext* ctx, uint32_t id, const char* name,
                       std::optional<std::chrono::nanoseconds> duration, int64_t refId, const char* refName) override;
    void writeTimeInfoDone(IWriterNestingContext*, IWriterNestingContext*) override {}
    void finalize(IWriterNestingContext* ctx, std::optional<std::chrono::nanoseconds> total,
                  std::optional<std::chrono::nanoseconds> sleep) override;
    std::unique_ptr<IWriterNestingContext> createInitialContext() override;

   private:
    std::ostream& os_;
  };

  explicit TimeMeasure(NowFn now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  void setNameFunction(NameFn fn);
  void addTimepoint(uint32_t id);
  void addDuration(uint32_t id, std::chrono::nanoseconds d);
  void addDurationFromTpToNow(uint32_t id, Clock::time_point tp);
  void addNested(uint32_t id, std::shared_ptr<TimeMeasure> nested);
  void sleepStart();
  void sleepEnd();
  std::chrono::nanoseconds totalSleepDuration() const;
  void updateUserInteractionRequired();
  bool includesUserInteraction() const;

  void writeTo(IWriter& w) const;
  void writeTo(IWriter& w, IWriterNestingContext* ctx) const;
  std::string toString() const;

 private:
  struct Entry {
    uint32_t id;
    Clock::time_point tp;
    std::chrono::nanoseconds duration{0};
    bool hasDuration = false;
    std::shared_ptr<TimeMeasure> nested;
  };
  std::chrono::nanoseconds totalSleepLocked(Clock::time_point now) const;

  mutable std::mutex m_;
  NowFn now_;
  std::vector<Entry> entries_;
  NameFn name_;
  std::optional<Clock::time_point> sleepStart_;
  std::chrono::nanoseconds totalSleep_{0};
  bool userInteraction_ = false;
};

// Names of the connect-time event ids 0..30; nullptr for others.
const char* connect_time_event_name_fn(uint32_t id);

}  // namespace zavo::rt

extern "C" {
void* time_measure_create_context(void);
void time_measure_init_context(void* m);
void time_measure_destroy_context(void* m);
void time_measure_add_timepoint(void* m, uint32_t id);
void time_measure_print(void* m);
}
