#pragma once
// Captures what the code under test logs through spdlog's default logger.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zavo::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string file;
  std::string function;
  std::string message;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> g(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    records_.push_back({m.level, m.source.filename ? m.source.filename : "", m.source.funcname ? m.source.funcname : "",
                        std::string(m.payload.data(), m.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<LogRecord> records() { return sink_->records(); }
  std::vector<LogRecord> at(spdlog::level::level_enum level) {
    std::vector<LogRecord> out;
    for (auto& r : records())
      if (r.level == level) out.push_back(r);
    return out;
  }
  int count(spdlog::level::level_enum level, const std::string& message) {
    int n = 0;
    for (auto& r : records()) n += r.level == level && r.message == message;
    return n;
  }
  bool has(spdlog::level::level_enum level, const std::string& message) { return count(level, message) > 0; }
  bool hasPrefix(spdlog::level::level_enum level, const std::string& prefix) {
    for (auto& r : records())
      if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::size_t size() { return records().size(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zavo::testing
