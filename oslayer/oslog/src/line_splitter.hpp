#pragma once
// Splits a byte stream into lines (without the line feed), refusing lines
// longer than a limit without keeping them in memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace zavo::oslog::detail {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : max_(maxLine) {}

  // onLine(std::string_view line, bool tooLong): tooLong lines come with an empty view.
  template <typename F>
  void feed(std::string_view data, F&& onLine) {
    while (!data.empty()) {
      const auto nl = data.find('\n');
      const auto piece = data.substr(0, nl);
      if (skipping_) {
        // Inside a refused line: drop bytes up to its end.
      } else if (buf_.size() + piece.size() > max_) {
        skipping_ = true;
        buf_.clear();
        buf_.shrink_to_fit();
      } else {
        buf_.append(piece);
      }
      if (nl == std::string_view::npos) return;
      if (skipping_) onLine(std::string_view(), true);
      else onLine(std::string_view(buf_), false);
      buf_.clear();
      skipping_ = false;
      data.remove_prefix(nl + 1);
    }
  }

  // The last line when the stream did not end with a line feed.
  template <typename F>
  void finish(F&& onLine) {
    if (skipping_) onLine(std::string_view(), true);
    else if (!buf_.empty()) onLine(std::string_view(buf_), false);
    buf_.clear();
    skipping_ = false;
  }

 private:
  std::size_t max_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace zavo::oslog::detail
