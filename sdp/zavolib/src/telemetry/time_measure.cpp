// TimeMeasure: timepoints of a connect and the walk that writers follow.
#include "telemetry/time_measure.hpp"

#include <time.h>

#include <sstream>

namespace zavo::rt {

TimeMeasure::Duration TimeMeasure::now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TimeMeasure::TimeMeasure(const TimeMeasure& other) {
  std::lock_guard lk(other.mu_);
  points_ = other.points_;
  nameFn_ = other.nameFn_;
  sleepStart_ = other.sleepStart_;
  sleep_ = other.sleep_;
  userInteraction_ = other.userInteraction_;
}

TimeMeasure& TimeMeasure::operator=(const TimeMeasure& other) {
  if (this == &other) return *this;
  std::scoped_lock lk(mu_, other.mu_);
  points_ = other.points_;
  nameFn_ = other.nameFn_;
  sleepStart_ = other.sleepStart_;
  sleep_ = other.sleep_;
  userInteraction_ = other.userInteraction_;
  return *this;
}

void TimeMeasure::addTimepoint(uint32_t id, const char* name) { addTimepointAt(id, now(), name); }

void TimeMeasure::addTimepointAt(uint32_t id, Duration at, const char* name) {
  Timepoint p;
  p.id = id;
  p.at = at;
  if (name != nullptr) {
    p.name = name;
    p.hasName = true;
  }
  std::lock_guard lk(mu_);
  points_.push_back(std::move(p));
}

void TimeMeasure::addTimepointWithDuration(uint32_t id, Duration duration, const char* name) {
  Timepoint p;
  p.id = id;
  p.at = now();
  p.explicitDuration = duration;
  if (name != nullptr) {
    p.name = name;
    p.hasName = true;
  }
  std::lock_guard lk(mu_);
  points_.push_back(std::move(p));
}

void TimeMeasure::attachNested(std::shared_ptr<const TimeMeasure> nested) {
  std::lock_guard lk(mu_);
  if (!points_.empty()) points_.back().nested = std::move(nested);
}

void TimeMeasure::setNameFunction(NameFunction fn) {
  std::lock_guard lk(mu_);
  nameFn_ = std::move(fn);
}

void TimeMeasure::addSleep(Duration d) {
  std::lock_guard lk(mu_);
  sleep_ += d;
}

void TimeMeasure::sleepStart() {
  const Duration t = now();
  std::lock_guard lk(mu_);
  sleepStart_ = t;
}

void TimeMeasure::sleepEnd() {
  const Duration t = now();
  std::lock_guard lk(mu_);
  if (sleepStart_) {
    sleep_ += t - *sleepStart_;
    sleepStart_.reset();
  } else if (!points_.empty()) {
    // The suspend was not seen: everything since the first point may be sleep.
    sleep_ += t - points_.front().at;
  }
}

TimeMeasure::Duration TimeMeasure::totalSleepLocked() const {
  Duration total = sleep_;
  if (sleepStart_) total += now() - *sleepStart_;
  return total;
}

TimeMeasure::Duration TimeMeasure::totalSleepDuration() const {
  std::lock_guard lk(mu_);
  return totalSleepLocked();
}

void TimeMeasure::setIncludesUserInteraction(bool v) {
  std::lock_guard lk(mu_);
  userInteraction_ = v;
}

bool TimeMeasure::includesUserInteraction() const {
  std::lock_guard lk(mu_);
  return userInteraction_;
}

size_t TimeMeasure::size() const {
  std::lock_guard lk(mu_);
  return points_.size();
}

void TimeMeasure::writeTo(IWriter& writer) const {
  auto ctx = writer.createInitialContext();
  if (ctx) writeLevel(writer, *ctx);
}

std::string TimeMeasure::toString() const {
  std::ostringstream out;
  DefaultStreamWriter writer(out);
  writeTo(writer);
  return out.str();
}

void TimeMeasure::writeLevel(IWriter& writer, IWriterNestingContext& ctx) const {
  std::vector<Timepoint> points;
  NameFunction nameFn;
  Duration sleepTotal{};
  {
    std::lock_guard lk(mu_);
    points = points_;
    nameFn = nameFn_;
    sleepTotal = totalSleepLocked();
  }
  // An entry's own name wins; otherwise the name function's, if any.
  auto nameOf = [&nameFn](const Timepoint& p) -> const char* {
    if (p.hasName) return p.name.c_str();
    return nameFn ? nameFn(p.id) : nullptr;
  };
  if (points.empty()) writer.writeTimeInfoEmpty(ctx);
  for (size_t i = 0; i < points.size(); ++i) {
    const Timepoint& p = points[i];
    std::optional<Duration> duration;
    uint32_t fromId = kNoFromId;
    const char* fromName = nullptr;
    if (p.explicitDuration) {
      duration = p.explicitDuration;
    } else if (i > 0) {
      const Timepoint& prev = points[i - 1];
      duration = p.at - prev.at;
      fromId = prev.id;
      fromName = nameOf(prev);
    }
    writer.writeTimeInfo(ctx, p.id, nameOf(p), duration, fromId, fromName);
    if (p.nested) {
      auto child = ctx.createChildContext(p.id);
      if (child) p.nested->writeLevel(writer, *child);
      writer.writeTimeInfoDone(ctx, child.get());
    } else {
      writer.writeTimeInfoDone(ctx, nullptr);
    }
  }
  std::optional<Duration> total;
  if (points.size() >= 2) total = points.back().at - points.front().at;
  std::optional<Duration> sleep;
  if (sleepTotal > Duration::zero()) sleep = sleepTotal;
  writer.finalize(ctx, total, sleep);
}

// --- DefaultStreamWriter ---

namespace {

class StreamContext final : public TimeMeasure::IWriterNestingContext {
 public:
  StreamContext(uint32_t level, std::string prefix) : level_(level), prefix_(std::move(prefix)) {}
  uint32_t nestingLevel() const override { return level_; }
  std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t id) override {
    return std::make_unique<StreamContext>(level_ + 1, prefix_ + std::to_string(id) + ".");
  }
  const std::string& prefix() const { return prefix_; }

 private:
  uint32_t level_;
  std::string prefix_;
};

// Contexts handed to this writer are its own, but a caller may pass another
// writer's: then there is no prefix.
const std::string& prefixOf(const TimeMeasure::IWriterNestingContext& ctx) {
  static const std::string kNone;
  const auto* own = dynamic_cast<const StreamContext*>(&ctx);
  return own != nullptr ? own->prefix() : kNone;
}

std::string indent(const TimeMeasure::IWriterNestingContext& ctx) {
  return std::string(static_cast<size_t>(ctx.nestingLevel()) * 4, ' ');
}

long long millis(TimeMeasure::Duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::unique_ptr<TimeMeasure::IWriterNestingContext> TimeMeasure::DefaultStreamWriter::createInitialContext() {
  return std::make_unique<StreamContext>(0, std::string());
}

void TimeMeasure::DefaultStreamWriter::writeTimeInfoEmpty(IWriterNestingContext& ctx) {
  out_ << indent(ctx) << "(empty)" << std::endl;
}

void TimeMeasure::DefaultStreamWriter::writeTimeInfo(IWriterNestingContext& ctx, uint32_t id, const char* name,
                                                     std::optional<Duration> duration, uint32_t fromId,
                                                     const char* fromName) {
  out_ << indent(ctx) << prefixOf(ctx) << id << ". ";
  if (name != nullptr && *name != '\0') out_ << ' ' << name;
  if (duration && fromId == kNoFromId) {
    out_ << " with duration: " << millis(*duration) << "ms";
  } else if (duration) {
    out_ << " reached after " << millis(*duration) << "ms from timepoint " << fromId << '.';
    if (fromName != nullptr && *fromName != '\0') out_ << ' ' << fromName;
  } else {
    out_ << (ctx.nestingLevel() == 0 ? " - start time measure" : " - start time measure for submodule");
  }
  out_ << std::endl;
}

void TimeMeasure::DefaultStreamWriter::writeTimeInfoDone(IWriterNestingContext&, IWriterNestingContext*) {}

void TimeMeasure::DefaultStreamWriter::finalize(IWriterNestingContext& ctx, std::optional<Duration> total,
                                                std::optional<Duration> sleep) {
  if (!total) return;
  out_ << indent(ctx) << prefixOf(ctx) << "Total duration: " << millis(*total) << "ms";
  if (sleep) out_ << " (sleep: " << millis(*sleep) << "ms)";
  out_ << std::endl;
}

}  // namespace zavo::rt
