#include "ZavoSharedUtils/SystemLogCollectionPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace zavo {

using Mode = SystemLogCollectionPolicy::FilterMode;

const Mode Mode::all{Mode::Value::all};
const Mode Mode::zavoFocused{Mode::Value::zavoFocused};
const Mode Mode::fullAndZavoFocused{Mode::Value::fullAndZavoFocused};

std::optional<Mode> Mode::initRawValue(int32_t rawValue) {
  switch (rawValue) {
    case 0: return all;
    case 1: return zavoFocused;
    case 2: return fullAndZavoFocused;
    default: return std::nullopt;
  }
}

Mode Mode::initWireValue(int32_t wireValue) {
  switch (wireValue) {
    case 1: return zavoFocused;
    case 2: return fullAndZavoFocused;
    default: return all;
  }
}

namespace {

constexpr double kCap = 210;

double baseSeconds(double window) {
  const double w = (std::isnan(window) || window < 0) ? 0 : window;
  return 30 + 3 * (w / 60);
}

}  // namespace

double SystemLogCollectionPolicy::daemonCollectionTimeoutSeconds(double windowSeconds) {
  return std::min(baseSeconds(windowSeconds), kCap);
}

double SystemLogCollectionPolicy::daemonScanDeadlineSeconds(double windowSeconds) {
  const double base = baseSeconds(windowSeconds);
  if (base >= kCap) return 205;
  return std::max(base - 5, 1.0);
}

double SystemLogCollectionPolicy::appReplyTimeoutSeconds(double windowSeconds) {
  return std::min(baseSeconds(windowSeconds), kCap) + 30;
}

std::vector<uint8_t> SystemLogCollectionPolicy::droppingPartialFirstLine(const std::vector<uint8_t>& bytes) {
  const auto nl = std::find(bytes.begin(), bytes.end(), uint8_t{0x0A});
  if (nl == bytes.end()) return bytes;
  return std::vector<uint8_t>(nl + 1, bytes.end());
}

std::optional<std::vector<uint8_t>> SystemLogCollectionPolicy::tailKeepingWholeLines(const std::vector<uint8_t>& bytes,
                                                                                     std::ptrdiff_t maxBytes) {
  if (maxBytes < 1 || bytes.size() <= static_cast<std::size_t>(maxBytes)) return std::nullopt;
  const std::vector<uint8_t> tail(bytes.end() - maxBytes, bytes.end());
  return droppingPartialFirstLine(tail);
}

}  // namespace zavo
