#pragma once
// Turns system-log entries into the text lines of a log bundle: a wide
// default layout and a compact one, their header lines, and the rule that
// decides which entries concern this product.
#include <cstdint>
#include <limits>
#include <string>

#include <zavo/oslog/time_zone.hpp>

#include "ZavoSharedUtils/SystemLogLine.hpp"

namespace zavo {

// One renderer per export, used by one thread at a time: it remembers the
// last formatted second.
class SystemLogRenderer {
 public:
  explicit SystemLogRenderer(oslog::TimeZone timeZone) : timeZone(timeZone) {}

  std::string defaultStyle(const SystemLogLine& line);
  std::string compactStyle(const SystemLogLine& line);

  static const std::string& defaultStyleHeader();
  static const std::string& compactStyleHeader();

  static bool isZavoRelevant(const SystemLogLine& line);
  static bool shouldIncludeInZavoSystemLog(const SystemLogLine& line);

  // pad(text, width): spaces up to width characters, and at least one.
  static std::string pad(std::string_view text, std::size_t width);

 private:
  struct Stamp {
    int64_t second;
    int32_t micros;
  };
  Stamp stamp(const SystemLogLine& line);

  const oslog::TimeZone timeZone;
  int64_t memoizedSecond = std::numeric_limits<int64_t>::min();
  std::string memoizedSecondText;
  std::string memoizedZoneOffset;
};

}  // namespace zavo
