// Log text is outside input: every byte string must parse or be refused
// without a crash, in both parsers, line by line as the stores feed them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zavo/oslog/parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto zone = zavo::oslog::TimeZone::fixed(-5 * 3600 - 1800);
  while (!all.empty()) {
    const auto nl = all.find('\n');
    const auto line = all.substr(0, nl);
    if (auto e = zavo::oslog::parseJournalJsonLine(line)) {
      if (e->message.size() > zavo::oslog::kMaxMessageBytes) __builtin_trap();
    }
    if (auto e = zavo::oslog::parseProductLogLine(line, "fuzz", zone)) {
      if (e->process != "fuzz") __builtin_trap();
    }
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return 0;
}
