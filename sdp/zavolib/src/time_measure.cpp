// TimeMeasure: timepoints of a connect and the walk that writers follow.
#include "zavolib/time_measure.hpp"

#include <time.h>

namespace zavo::rt {

TimeMeasure::Duration TimeMeasure::now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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
  points_.push_back(std::move(p));
}

void TimeMeasure::addTimepointWithDuration(uint32_t id, Duration duration, const char* name) {
  addTimepointAt(id, now(), name);
  points_.back().explicitDuration = duration;
}

void TimeMeasure::attachNested(std::shared_ptr<const TimeMeasure> nested) {
  if (!points_.empty()) points_.back().nested = std::move(nested);
}

void TimeMeasure::writeTo(IWriter& writer) const {
  auto ctx = writer.createInitialContext();
  if (ctx) writeLevel(writer, *ctx);
}

void TimeMeasure::writeLevel(IWriter& writer, IWriterNestingContext& ctx) const {
  if (points_.empty()) writer.writeTimeInfoEmpty(ctx);
  for (size_t i = 0; i < points_.size(); ++i) {
    const Timepoint& p = points_[i];
    std::optional<Duration> duration;
    uint32_t fromId = kNoFromId;
    const char* fromName = nullptr;
    if (p.explicitDuration) {
      duration = p.explicitDuration;
    } else if (i > 0) {
      const Timepoint& prev = points_[i - 1];
      duration = p.at - prev.at;
      fromId = prev.id;
      fromName = prev.hasName ? prev.name.c_str() : nullptr;
    }
    writer.writeTimeInfo(ctx, p.id, p.hasName ? p.name.c_str() : nullptr, duration, fromId, fromName);
    if (p.nested) {
      auto child = ctx.createChildContext(p.id);
      if (child) p.nested->writeLevel(writer, *child);
      writer.writeTimeInfoDone(ctx, child.get());
    } else {
      writer.writeTimeInfoDone(ctx, nullptr);
    }
  }
  std::optional<Duration> total;
  if (points_.size() >= 2) total = points_.back().at - points_.front().at;
  std::optional<Duration> sleep;
  if (sleep_ > Duration::zero()) sleep = sleep_;
  writer.finalize(ctx, total, sleep);
}

}  // namespace zavo::rt
