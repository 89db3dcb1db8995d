// Always-on bypass PINs: time-based one-time codes (RFC 6238 over RFC 4226,
// HMAC-SHA1, 6 digits) derived from the Base32 seed of the always-on
// configuration, checked against several validity windows, and a limit on
// wrong attempts. Neither the seed nor a PIN ever reaches a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "zavolib/zavo_auth.h"

namespace zavo::zavolib {

struct TotpWindow {
  int64_t period_sec;
  int64_t steps_back;
  int64_t steps_forward;
};
// Tried in this order; the first that accepts decides.
inline constexpr TotpWindow kBypassPinWindows[] = {
    {30, 4, 4}, {900, 0, 0}, {3600, 0, 0}, {43200, 0, 0}, {86400, 0, 0}};

// Base32 as the seeds are written: blanks, tabs, line breaks and "-" are
// skipped, letters in either case, digits 2-7, and 0/1/8 read as O/L/B.
// Empty optional for any other character or a text outside 1..160 characters.
std::optional<std::vector<uint8_t>> decodeBypassSeed(std::string_view seed);

// The 6-digit code of one counter; none for an invalid seed.
std::optional<uint32_t> totpCode(std::string_view seed, uint64_t counter);

// The PIN check at a given time (seconds since the epoch), no attempt limit.
bool bypassPinIsValidAt(std::string_view seed, uint32_t pin, int64_t unixTime);

// Counts wrong PINs in a row. Thread-safe.
class BypassPinGuard {
 public:
  static constexpr int kMaxWrongPins = 5;
  static constexpr std::chrono::seconds kLockout{300};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<int64_t()>;  // seconds since the epoch
  BypassPinGuard(Clock clock, WallClock wall);

  // False without checking while locked out.
  bool check(const char* seed, int pin);
  bool lockedOut() const;

  static BypassPinGuard& process();

 private:
  mutable std::mutex mu_;
  Clock clock_;
  WallClock wall_;
  int wrong_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lockedUntil_;
};

}  // namespace zavo::zavolib
