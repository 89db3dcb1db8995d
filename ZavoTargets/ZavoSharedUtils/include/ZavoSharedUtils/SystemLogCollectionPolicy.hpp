#pragma once
// What the client and the privileged helper agree on for a system-log
// export: filter modes and their wire numbers, file names, size limits, time
// budgets derived from the window length, and cutting log text at line
// boundaries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zavo {

struct SystemLogCollectionPolicy {
  SystemLogCollectionPolicy() = delete;

  static constexpr std::string_view fullLogFileName = "system_logs.txt";
  static constexpr std::string_view zavoLogFileName = "system_logs_zavo.txt";
  static constexpr int64_t defaultMaxFileSizeBytes = 26'214'400;   // 25 MiB
  static constexpr int64_t maxFileSizeCeilingBytes = 104'857'600;  // 100 MiB

  class FilterMode {
   public:
    enum class Value : int32_t { all = 0, zavoFocused = 1, fullAndZavoFocused = 2 };
    static const FilterMode all;
    static const FilterMode zavoFocused;
    static const FilterMode fullAndZavoFocused;

    // 0, 1 and 2; any other number gives no value.
    static std::optional<FilterMode> initRawValue(int32_t rawValue);
    // Never fails: 1 and 2 give their modes, every other number gives `all`.
    static FilterMode initWireValue(int32_t wireValue);

    int32_t rawValue() const { return static_cast<int32_t>(value_); }
    Value value() const { return value_; }
    bool writesFullLog() const { return value_ != Value::zavoFocused; }
    bool writesZavoLog() const { return value_ != Value::all; }
    bool operator==(const FilterMode&) const = default;

   private:
    constexpr explicit FilterMode(Value v) : value_(v) {}
    Value value_;
  };

  // Time budgets in seconds for a window of `windowSeconds` (negative or NaN count as 0).
  static double daemonCollectionTimeoutSeconds(double windowSeconds);
  static double daemonScanDeadlineSeconds(double windowSeconds);
  static double appReplyTimeoutSeconds(double windowSeconds);

  // The bytes after the first line feed; unchanged when there is none.
  static std::vector<uint8_t> droppingPartialFirstLine(const std::vector<uint8_t>& bytes);
  // The last maxBytes bytes without their first line; no value when maxBytes
  // is below 1 or the bytes are not longer than maxBytes.
  static std::optional<std::vector<uint8_t>> tailKeepingWholeLines(const std::vector<uint8_t>& bytes,
                                                                   std::ptrdiff_t maxBytes);
};

}  // namespace zavo

template <>
struct std::hash<zavo::SystemLogCollectionPolicy::FilterMode> {
  std::size_t operator()(const zavo::SystemLogCollectionPolicy::FilterMode& m) const noexcept {
    return std::hash<int32_t>()(m.rawValue());
  }
};
