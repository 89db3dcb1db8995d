// Connect-time history and its JSON page.
#include "telemetry/connect_time_history.hpp"

#include "intunnel/http_pages.hpp"
#include "zavo_rt/rt_time.hpp"

namespace zavo {

namespace {

uint64_t toMs(std::chrono::nanoseconds d) { return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000000u; }

nlohmann::ordered_json phaseJson(const ConnectTimeHistory::Phase& p) {
  nlohmann::ordered_json j;
  j["event_id"] = p.eventId;
  j["name"] = p.name;
  j["duration_ms"] = p.durationMs;
  j["direct"] = p.direct;
  if (!p.direct) {
    j["from_event_id"] = p.fromEventId;
    j["from_name"] = p.fromName;
  }
  if (!p.phases.empty()) {
    nlohmann::ordered_json nested = nlohmann::ordered_json::array();
    for (const auto& n : p.phases) nested.push_back(phaseJson(n));
    j["phases"] = std::move(nested);
  }
  return j;
}

// Registers the page at library start.
[[maybe_unused]] const bool kPageRegistered = [] {
  zavo::http::registerHandlers(
      "zavolib/connect-time",
      {{"history.json", zavo::http::ContentKind::Json,
        zavo::http::jsonAdapter([](context*, nlohmann::ordered_json& doc) { connectTimeHistory().jsonPrint(doc); })}});
  return true;
}();

}  // namespace

ConnectTimeHistory& connectTimeHistory() {
  static ConnectTimeHistory* history = new ConnectTimeHistory();  // kept until the process ends
  return *history;
}

std::unique_ptr<zavo::rt::TimeMeasure::IWriterNestingContext> ConnectTimeWriterContext::createChildContext(
    uint32_t /*id*/) {
  return std::make_unique<ConnectTimeWriterContext>(level_ + 1);
}

std::unique_ptr<ConnectTimeWriter::Context> ConnectTimeWriter::createInitialContext() {
  return std::make_unique<ConnectTimeWriterContext>(0);
}

void ConnectTimeWriter::writeTimeInfoEmpty(Context& /*ctx*/) {}

void ConnectTimeWriter::writeTimeInfo(Context& ctx, uint32_t id, const char* name, std::optional<Duration> duration,
                                      uint32_t fromId, const char* fromName) {
  auto* own = dynamic_cast<ConnectTimeWriterContext*>(&ctx);
  if (!duration || own == nullptr) return;
  ConnectTimeHistory::Phase p;
  p.eventId = id;
  p.name = name != nullptr ? name : "";
  p.durationMs = toMs(*duration);
  p.direct = fromId == zavo::rt::TimeMeasure::kNoFromId;
  if (!p.direct) {
    p.fromEventId = fromId;
    p.fromName = fromName != nullptr ? fromName : "";
  }
  own->pending = std::move(p);
}

void ConnectTimeWriter::writeTimeInfoDone(Context& ctx, Context* child) {
  auto* own = dynamic_cast<ConnectTimeWriterContext*>(&ctx);
  if (own == nullptr) return;
  std::vector<ConnectTimeHistory::Phase> nested;
  if (auto* c = dynamic_cast<ConnectTimeWriterContext*>(child)) nested = std::move(c->phases);
  if (!own->pending) return;
  own->pending->phases = std::move(nested);
  own->phases.push_back(std::move(*own->pending));
  own->pending.reset();
}

void ConnectTimeWriter::finalize(Context& ctx, std::optional<Duration> total, std::optional<Duration> sleep) {
  auto* own = dynamic_cast<ConnectTimeWriterContext*>(&ctx);
  if (own == nullptr || own->nestingLevel() != 0) return;
  phases = std::move(own->phases);
  totalDurationMs = total ? toMs(*total) : 0;
  sleepDurationMs = sleep ? toMs(*sleep) : 0;
}

void ConnectTimeHistory::record(const zavo::rt::TimeMeasure& measure) {
  ConnectTimeWriter writer;
  measure.writeTo(writer);
  if (writer.phases.empty()) return;
  Record r;
  r.timestampMs = zavo::rt::getMillisecondsSinceEpoch64();
  r.totalDurationMs = writer.totalDurationMs;
  r.sleepDurationMs = writer.sleepDurationMs;
  r.userInteraction = measure.includesUserInteraction();
  r.phases = std::move(writer.phases);
  push(std::move(r));
}

void ConnectTimeHistory::push(Record record) {
  std::lock_guard<std::mutex> l(mutex_);
  ++total_;
  record.connect = total_;
  records_.push_back(std::move(record));
  while (records_.size() > kCapacity) records_.pop_front();
}

void ConnectTimeHistory::jsonPrint(nlohmann::ordered_json& out) const {
  std::lock_guard<std::mutex> l(mutex_);
  out = nlohmann::ordered_json::object();
  out["total_connects"] = total_;
  out["returned"] = records_.size();
  out["capacity"] = kCapacity;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& r : records_) {
    nlohmann::ordered_json j;
    j["connect"] = r.connect;
    j["time"] = zavo::rt::formatTimestampMsUtc(r.timestampMs, "%Y-%m-%d %H:%M:%S");
    j["timestamp_ms"] = r.timestampMs;
    j["total_duration_ms"] = r.totalDurationMs;
    j["sleep_duration_ms"] = r.sleepDurationMs;
    j["user_interaction"] = r.userInteraction;
    nlohmann::ordered_json phases = nlohmann::ordered_json::array();
    for (const auto& p : r.phases) phases.push_back(phaseJson(p));
    j["phases"] = std::move(phases);
    records.push_back(std::move(j));
  }
  out["records"] = std::move(records);
}

}  // namespace zavo
