#include "zavolib/time_measure.hpp"

#include <sstream>

#include "zavolib/zavo_log.h"

namespace zavo::rt {

namespace {

class StreamContext final : public TimeMeasure::IWriterNestingContext {
 public:
  StreamContext(int level, std::string prefix) : level_(level), prefix_(std::move(prefix)) {}
  int level() const override { return level_; }
  std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t id) override {
    return std::make_unique<StreamContext>(level_ + 1, prefix_ + std::to_string(id) + ".");
  }
  const std::string& prefix() const { return prefix_; }

 private:
  int level_;
  std::string prefix_;
};

std::string indent(TimeMeasure::IWriterNestingContext* c) {
  return std::string(static_cast<size_t>(c != nullptr ? c->level() : 0) * 4, ' ');
}
std::string prefixOf(TimeMeasure::IWriterNestingContext* c) {
  auto* s = dynamic_cast<StreamContext*>(c);
  return s != nullptr ? s->prefix() : std::string();
}
long long ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

const char* const kNames[] = {
    "CONNECT_TIME_ID_UNDEFINED", "CONNECT_TIME_ID_START", "CONNECT_TIME_ID_TUNNEL_ADAPTER_INIT_WAIT",
    "CONNECT_TIME_ID_CONNECTING_START", "CONNECT_TIME_ID_NAT64_CHECK", "CONNECT_TIME_ID_ZAVORUN_START",
    "CONNECT_TIME_ID_CAPTIVE_PORTAL_DETECT", "CONNECT_TIME_ID_OFFICE_MODE_DETECT", "CONNECT_TIME_ID_TUNNEL_HANDSHAKE",
    "CONNECT_TIME_ID_UT_REGISTER", "CONNECT_TIME_ID_UT_TUNNEL_DEVICE_SETUP", "CONNECT_TIME_ID_UT_START_AUTH",
    "CONNECT_TIME_ID_AUTH_IAS_COMM", "CONNECT_TIME_ID_AUTH_IAS_RETRY_WAIT", "CONNECT_TIME_ID_AUTH_CERT_GET",
    "CONNECT_TIME_ID_AUTH_CERT_CHALLENGE", "CONNECT_TIME_ID_AUTH_DEV_POSTURE", "CONNECT_TIME_ID_AUTH_TUNNEL_DEVICE_SETUP",
    "CONNECT_TIME_ID_SLEEP", "CONNECT_TIME_ID_BLKLIST_SITE_WAIT", "CONNECT_TIME_ID_AUTH_DONE",
    "CONNECT_TIME_ID_CONNECTIVITY_CHECK_WAIT", "CONNECT_TIME_ID_DNS_PROBING", "CONNECT_TIME_ID_WAIT_ADAPTER_THREAD_START",
    "CONNECT_TIME_ID_TUNNEL_DEVICE_AVAILABLE", "CONNECT_TIME_ID_CONNECTED_ADAPTER_FOUND",
    "CONNECT_TIME_ID_ADAPTER_IP_READY", "CONNECT_TIME_ID_DEFAULT_GATEWAY_READY",
    "CONNECT_TIME_ID_WAIT_ADAPTER_NAT64_CHECK", "CONNECT_TIME_ID_EVENT_ADAPTER_READY_SENT",
    "CONNECT_TIME_ID_ZAVO_THREAD_START_REQUESTED"};

}  // namespace

const char* connect_time_event_name_fn(uint32_t id) { return id < 31 ? kNames[id] : nullptr; }

void TimeMeasure::DefaultStreamWriter::writeTimeInfoEmpty(IWriterNestingContext* ctx) {
  os_ << indent(ctx) << "(empty)" << std::endl;
}

void TimeMeasure::DefaultStreamWriter::writeTimeInfo(IWriterNestingContext* ctx, uint32_t id, const char* name,
                                                     std::optional<std::chrono::nanoseconds> d, int64_t refId,
                                                     const char* refName) {
  os_ << indent(ctx) << prefixOf(ctx) << id << ". ";
  if (name != nullptr && *name != '\0') os_ << " " << name;
  if (d && refId == -1) {
    os_ << " with duration: " << ms(*d) << "ms";
  } else if (d) {
    os_ << " reached after " << ms(*d) << "ms from timepoint " << refId << ".";
    if (refName != nullptr && *refName != '\0') os_ << " " << refName;
  } else {
    os_ << ((ctx == nullptr || ctx->level() == 0) ? " - start time measure" : " - start time measure for submodule");
  }
  os_ << std::endl;
}

void TimeMeasure::DefaultStreamWriter::finalize(IWriterNestingContext* ctx, std::optional<std::chrono::nanoseconds> total,
                                                std::optional<std::chrono::nanoseconds> sleep) {
  if (!total) return;
  os_ << indent(ctx) << prefixOf(ctx) << "Total duration: " << ms(*total) << "ms";
  if (sleep) os_ << " (sleep: " << ms(*sleep) << "ms)";
  os_ << std::endl;
}

std::unique_ptr<TimeMeasure::IWriterNestingContext> TimeMeasure::DefaultStreamWriter::createInitialContext() {
  return std::make_unique<StreamContext>(0, "");
}

void TimeMeasure::setNameFunction(NameFn fn) {
  std::lock_guard<std::mutex> l(m_);
  name_ = std::move(fn);
}

void TimeMeasure::addTimepoint(uint32_t id) {
  std::lock_guard<std::mutex> l(m_);
  entries_.push_back({id, now_(), {}, false, nullptr});
}

void TimeMeasure::addDuration(uint32_t id, std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> l(m_);
  entries_.push_back({id, now_(), d, true, nullptr});
}

void TimeMeasure::addDurationFromTpToNow(uint32_t id, Clock::time_point tp) {
  addDuration(id, now_() - tp);
}

void TimeMeasure::addNested(uint32_t id, std::shared_ptr<TimeMeasure> nested) {
  std::lock_guard<std::mutex> l(m_);
  entries_.push_back({id, now_(), {}, false, std::move(nested)});
}

void TimeMeasure::sleepStart() {
  std::lock_guard<std::mutex> l(m_);
  sleepStart_ = now_();
}

void TimeMeasure::sleepEnd() {
  std::lock_guard<std::mutex> l(m_);
  const auto now = now_();
  if (sleepStart_) {
    totalSleep_ += now - *sleepStart_;
    sleepStart_.reset();
  } else if (!entries_.empty()) {
    // A wake without a recorded sleep: the whole measure counts as asleep.
    totalSleep_ += now - entries_.front().tp;
  }
}

std::chrono::nanoseconds TimeMeasure::totalSleepLocked(Clock::time_point now) const {
  return totalSleep_ + (sleepStart_ ? now - *sleepStart_ : std::chrono::nanoseconds(0));
}

std::chrono::nanoseconds TimeMeasure::totalSleepDuration() const {
  std::lock_guard<std::mutex> l(m_);
  return totalSleepLocked(now_());
}

void TimeMeasure::updateUserInteractionRequired() {
  std::lock_guard<std::mutex> l(m_);
  userInteraction_ = true;
}

bool TimeMeasure::includesUserInteraction() const {
  std::lock_guard<std::mutex> l(m_);
  return userInteraction_;
}

void TimeMeasure::writeTo(IWriter& w) const {
  auto ctx = w.createInitialContext();
  writeTo(w, ctx.get());
}

void TimeMeasure::writeTo(IWriter& w, IWriterNestingContext* ctx) const {
  std::vector<Entry> entries;
  NameFn name;
  std::chrono::nanoseconds sleep;
  {
    std::lock_guard<std::mutex> l(m_);
    entries = entries_;
    name = name_;
    sleep = totalSleepLocked(now_());
  }
  if (entries.empty()) {
    w.writeTimeInfoEmpty(ctx);
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const char* n = name ? name(e.id) : nullptr;
    if (e.hasDuration) {
      w.writeTimeInfo(ctx, e.id, n, e.duration, -1, nullptr);
    } else if (i == 0) {
      w.writeTimeInfo(ctx, e.id, n, std::nullopt, 0, nullptr);
    } else {
      const Entry& p = entries[i - 1];
      w.writeTimeInfo(ctx, e.id, n, e.tp - p.tp, p.id, name ? name(p.id) : nullptr);
    }
    if (e.nested) {
      auto child = ctx != nullptr ? ctx->createChildContext(e.id) : nullptr;
      e.nested->writeTo(w, child.get());
      w.writeTimeInfoDone(ctx, child.get());
    } else {
      w.writeTimeInfoDone(ctx, nullptr);
    }
  }
  std::optional<std::chrono::nanoseconds> total;
  if (entries.size() >= 2) total = entries.back().tp - entries.front().tp;
  w.finalize(ctx, total, sleep.count() > 0 ? std::optional(sleep) : std::nullopt);
}

std::string TimeMeasure::toString() const {
  std::ostringstream os;
  DefaultStreamWriter w(os);
  writeTo(w);
  return os.str();
}

}  // namespace zavo::rt

extern "C" {
void* time_measure_create_context(void) {
  try {
    return new zavo::rt::TimeMeasure();
  } catch (const std::exception& e) {
    ZLOG(zavoapi, 4, "error creating time measure context: %s", e.what());
    return nullptr;
  }
}
void time_measure_init_context(void* m) {
  if (m != nullptr) static_cast<zavo::rt::TimeMeasure*>(m)->setNameFunction(zavo::rt::connect_time_event_name_fn);
}
void time_measure_destroy_context(void* m) { delete static_cast<zavo::rt::TimeMeasure*>(m); }
void time_measure_add_timepoint(void* m, uint32_t id) {
  if (m != nullptr) static_cast<zavo::rt::TimeMeasure*>(m)->addTimepoint(id);
}
void time_measure_print(void* m) {
  if (m == nullptr) {
    ZLOG(zavoapi, 4, "time measure context in null");
    return;
  }
  std::istringstream in(static_cast<zavo::rt::TimeMeasure*>(m)->toString());
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) ZLOG(zavoapi, 2, " *** CONNECT TIMES ***: %s", line.c_str());
}
}
