#pragma once
// A logger for tests: keeps every line with its level and operation name, and
// can be told to want only some levels (to prove unwanted lines cost nothing).
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zavo_rt/logger.hpp"

namespace dns_relay::testing {

struct LogLine {
  zavo::rt::LogLevel level;
  std::string func;
  std::string text;
};

class TestLogger : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel level, const char* func, int /*line*/, const char* fmt, va_list ap) override {
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(mu_);
    if (std::string(fmt) != "%s") bad_format_ = true;
    lines_.push_back({level, func ? func : "", buf});
  }
  bool wants(zavo::rt::LogLevel level) const override { return static_cast<int>(level) >= min_level_; }

  void setMinLevel(zavo::rt::LogLevel level) { min_level_ = static_cast<int>(level); }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // Lines whose text contains `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& needle, zavo::rt::LogLevel level) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
      if (l.level == level && l.text.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t countAtOrAbove(zavo::rt::LogLevel level) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.level >= level) ++n;
    return n;
  }
  std::string dump() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += std::to_string(static_cast<int>(l.level)) + " " + l.func + ": " + l.text + "\n";
    return out;
  }
  bool badFormat() const { return bad_format_; }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  int min_level_ = 0;
  bool bad_format_ = false;
};

}  // namespace dns_relay::testing
