// TelemetryClientTimeWriter: TimeMeasure -> pbs::ClientTimeInformation tree.
#include "telemetry/telemetry_time_writer.hpp"

namespace zavo::zavolib {

namespace {
uint64_t toMs(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000000u;
}
}  // namespace

std::unique_ptr<zavo::rt::TimeMeasure::IWriterNestingContext> TelemetryClientTimeWriterContext::createChildContext(
    uint32_t /*id*/) {
  return std::make_unique<TelemetryClientTimeWriterContext>(level_ + 1);
}

std::unique_ptr<TelemetryClientTimeWriter::Context> TelemetryClientTimeWriter::createInitialContext() {
  auto ctx = std::make_unique<TelemetryClientTimeWriterContext>(0);
  root_ = ctx->info();
  return ctx;
}

void TelemetryClientTimeWriter::writeTimeInfoEmpty(Context& /*ctx*/) {}

void TelemetryClientTimeWriter::writeTimeInfo(Context& ctx, uint32_t id, const char* name,
                                              std::optional<Duration> duration, uint32_t /*fromId*/,
                                              const char* /*fromName*/) {
  auto* own = dynamic_cast<TelemetryClientTimeWriterContext*>(&ctx);
  if (!duration || own == nullptr) return;
  auto element = std::make_unique<pbs::ClientTimeInformationElement>();
  element->setEventId(id);
  element->setDuration(toMs(*duration));
  if (includeNames_ && name != nullptr && name[0] != '\0') element->setName(name);
  own->info()->prepareAddElement(std::move(element));
}

void TelemetryClientTimeWriter::writeTimeInfoDone(Context& ctx, Context* child) {
  auto* own = dynamic_cast<TelemetryClientTimeWriterContext*>(&ctx);
  if (own == nullptr) return;
  if (auto* c = dynamic_cast<TelemetryClientTimeWriterContext*>(child)) own->info()->addSubmodule(c->info());
  own->info()->completeAddElement();
}

void TelemetryClientTimeWriter::finalize(Context& ctx, std::optional<Duration> total,
                                         std::optional<Duration> /*sleep*/) {
  auto* own = dynamic_cast<TelemetryClientTimeWriterContext*>(&ctx);
  if (own == nullptr) return;
  own->info()->finalize(total ? toMs(*total) : 0);
}

}  // namespace zavo::zavolib
