#pragma once
// The client processes' log line:
//   2026-03-01 17:04:05:123 [Connect:12] [W] [t:6789] [p:345] text
// time in UTC with a colon before the milliseconds, the source file's name
// without folder and extension, its line, the level letter, the thread and
// the process. The text is masked (confidentialized) and loses every line
// break, so that one message is always one line.
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zavo {

// The level flags of the client's logging model.
enum class LogFlag : int { error = 1, warning = 2, info = 4, debug = 8, verbose = 16 };

// "E", "W", "I", "V"; debug and anything else "D".
char levelLetter(LogFlag flag);
LogFlag logFlag(spdlog::level::level_enum level);
spdlog::level::level_enum spdlogLevel(LogFlag flag);

class ZVLogFormatter : public spdlog::formatter {
 public:
  struct Message {
    std::chrono::system_clock::time_point timestamp;
    std::string_view file;  // a path or a bare name
    int line = 0;
    LogFlag flag = LogFlag::debug;
    uint64_t thread = 0;
    std::string_view text;
  };

  ZVLogFormatter();  // the calling process's identifier
  explicit ZVLogFormatter(int32_t processIdentifier);

  int32_t processIdentifier() const { return pid_; }

  // One line without its line break.
  std::string formatLogMessage(const Message& message) const;

  // spdlog: the line and "\n".
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // "yyyy-MM-dd HH:mm:ss:SSS" in UTC.
  static std::string formatTimestamp(std::chrono::system_clock::time_point t);
  // The last path component without its extension.
  static std::string_view fileName(std::string_view path);

 private:
  int32_t pid_;
};

}  // namespace zavo
