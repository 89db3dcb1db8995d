// Test support: the library's log lines captured in memory, so a test can ask
// whether a line was written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace logcapture_detail {
inline std::mutex mutex;
inline std::vector<std::string> lines;
inline void sink(const log_desc*, int, const char*, int, const char* msg) {
  std::lock_guard l(mutex);
  lines.emplace_back(msg);
}
}  // namespace logcapture_detail

// Forgets what was captured.
inline void clearCapturedLog() {
  std::lock_guard l(logcapture_detail::mutex);
  logcapture_detail::lines.clear();
}

// Forgets what was captured and sends the library's log lines here.
inline void captureLibraryLog() {
  clearCapturedLog();
  zavo_register_log_file_callback(logcapture_detail::sink);
}

// Whether a captured line contains `text`.
inline bool logged(const std::string& text) {
  std::lock_guard l(logcapture_detail::mutex);
  for (const auto& line : logcapture_detail::lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace zavo::zavolib
