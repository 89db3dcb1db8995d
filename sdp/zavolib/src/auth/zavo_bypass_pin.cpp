#include "auth/zavo_bypass_pin.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

std::optional<std::vector<uint8_t>> decodeBypassSeed(std::string_view seed) {
  const size_t nul = seed.find('\0');
  if (nul != std::string_view::npos) seed = seed.substr(0, nul);
  if (seed.empty() || seed.size() > 160) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve((seed.size() + 7) / 8 * 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : seed) {
    int v;
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '-') continue;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a';
    else if (ch >= '2' && ch <= '7') v = ch - '2' + 26;
    else if (ch == '0') v = 'O' - 'A';
    else if (ch == '1') v = 'L' - 'A';
    else if (ch == '8') v = 'B' - 'A';
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

std::optional<uint32_t> totpCode(std::string_view seed, uint64_t counter) {
  auto key = decodeBypassSeed(seed);
  if (!key) return std::nullopt;
  uint8_t msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key (a seed of separators only) is still a key for HMAC.
  static const uint8_t kEmpty = 0;
  if (HMAC(EVP_sha1(), key->empty() ? &kEmpty : key->data(), static_cast<int>(key->size()), msg, sizeof msg, digest,
           &len) == nullptr ||
      len != 20)
    return std::nullopt;
  const unsigned off = digest[19] & 0x0F;
  const uint32_t bin = (static_cast<uint32_t>(digest[off] & 0x7F) << 24) | (static_cast<uint32_t>(digest[off + 1]) << 16) |
                       (static_cast<uint32_t>(digest[off + 2]) << 8) | static_cast<uint32_t>(digest[off + 3]);
  return bin % 1000000u;
}

bool bypassPinIsValidAt(std::string_view seed, uint32_t pin, int64_t unixTime) {
  if (!decodeBypassSeed(seed)) return false;
  if (unixTime < 0) return false;
  for (const TotpWindow& w : kBypassPinWindows) {
    const int64_t t = unixTime / w.period_sec;
    for (int64_t c = t + w.steps_forward; c >= t - w.steps_back && c >= 0; --c) {
      auto code = totpCode(seed, static_cast<uint64_t>(c));
      if (code && *code == pin) return true;
    }
  }
  return false;
}

BypassPinGuard::BypassPinGuard(Clock clock, WallClock wall) : clock_(std::move(clock)), wall_(std::move(wall)) {}

bool BypassPinGuard::lockedOut() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lockedUntil_.has_value() && clock_() < *lockedUntil_;
}

bool BypassPinGuard::check(const char* seed, int pin) {
  if (seed == nullptr) {
    ZLOG(zavoapi, 3, "received NULL seed");
    return false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = clock_();
  if (lockedUntil_) {
    if (now < *lockedUntil_) {
      ZLOG(zavoapi, 3, "bypass PIN refused: too many wrong PINs, locked for %lld more seconds",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(*lockedUntil_ - now).count()));
      return false;
    }
    lockedUntil_.reset();
    wrong_ = 0;
  }
  const bool ok = pin >= 0 && bypassPinIsValidAt(seed, static_cast<uint32_t>(pin), wall_());
  if (ok) {
    wrong_ = 0;
    return true;
  }
  if (++wrong_ >= kMaxWrongPins) {
    lockedUntil_ = now + kLockout;
    ZLOG(zavoapi, 3, "%d wrong bypass PINs in a row, refusing PINs for %lld seconds", wrong_,
         static_cast<long long>(kLockout.count()));
  }
  return false;
}

BypassPinGuard& BypassPinGuard::process() {
  static BypassPinGuard guard([] { return std::chrono::steady_clock::now(); },
                              [] { return static_cast<int64_t>(std::time(nullptr)); });
  return guard;
}

}  // namespace zavo::zavolib

extern "C" bool zavo_always_on_pin_is_valid(const char* seed, int pin) {
  return zavo::zavolib::BypassPinGuard::process().check(seed, pin);
}
