// TelemetryClientTimeWriter: turns a TimeMeasure into the telemetry form, a
// tree of pbs::ClientTimeInformation records (one element per timepoint that
// has a duration; nested measures become submodules).
#pragma once

#include <memory>

#include "telemetry/telemetry_pbs.hpp"
#include "telemetry/time_measure.hpp"

namespace zavo::zavolib {

class TelemetryClientTimeWriterContext final : public zavo::rt::TimeMeasure::IWriterNestingContext {
 public:
  explicit TelemetryClientTimeWriterContext(uint32_t level)
      : info_(std::make_shared<pbs::ClientTimeInformation>()), level_(level) {}
  uint32_t nestingLevel() const override { return level_; }
  std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t id) override;
  const std::shared_ptr<pbs::ClientTimeInformation>& info() const { return info_; }

 private:
  std::shared_ptr<pbs::ClientTimeInformation> info_;
  uint32_t level_;
};

class TelemetryClientTimeWriter final : public zavo::rt::TimeMeasure::IWriter {
 public:
  using Duration = zavo::rt::TimeMeasure::Duration;
  using Context = zavo::rt::TimeMeasure::IWriterNestingContext;
  explicit TelemetryClientTimeWriter(bool includeNames) : includeNames_(includeNames) {}

  void writeTimeInfoEmpty(Context& ctx) override;
  void writeTimeInfo(Context& ctx, uint32_t id, const char* name, std::optional<Duration> duration, uint32_t fromId,
                     const char* fromName) override;
  void writeTimeInfoDone(Context& ctx, Context* child) override;
  void finalize(Context& ctx, std::optional<Duration> total, std::optional<Duration> sleep) override;
  std::unique_ptr<Context> createInitialContext() override;

  // The root information after the write (empty before createInitialContext).
  const std::shared_ptr<pbs::ClientTimeInformation>& root() const { return root_; }

 private:
  std::shared_ptr<pbs::ClientTimeInformation> root_;
  bool includeNames_;
};

}  // namespace zavo::zavolib
