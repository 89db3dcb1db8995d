// Log text from the system log store is outside input: parse every line as
// the stores do and render it in both layouts, in zones on both sides of GMT.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zavo/oslog/parsers.hpp>

#include "ZavoSharedUtils/SystemLogRenderer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  zavo::SystemLogRenderer east(zavo::oslog::TimeZone::fixed(2 * 3600));
  zavo::SystemLogRenderer west(zavo::oslog::TimeZone::fixed(-(5 * 3600 + 1800)));
  while (!all.empty()) {
    const auto nl = all.find('\n');
    const auto line = all.substr(0, nl);
    for (auto e : {zavo::oslog::parseJournalJsonLine(line),
                   zavo::oslog::parseProductLogLine(line, "ZavoClient", zavo::oslog::TimeZone::utc())}) {
      if (!e) continue;
      const auto l = zavo::SystemLogLine::from(*e);
      const auto a = east.defaultStyle(l);
      const auto b = west.compactStyle(l);
      if (a.empty() || a.back() != '\n' || b.empty() || b.back() != '\n') __builtin_trap();
      (void)zavo::SystemLogRenderer::shouldIncludeInZavoSystemLog(l);
    }
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return 0;
}
