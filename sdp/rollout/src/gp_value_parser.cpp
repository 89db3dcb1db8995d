#include "rollout/gp_value_parser.hpp"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zavo::platform {

namespace {

constexpr const char* kOsTokens[] = {"win", "mac", "ios", "android", "linux"};

// ---------------------------------------------------------------- CityHash
// Port of libc++'s __murmur2_or_cityhash<size_t, 64>, with its quirks (the
// 32-bit shift of the 4..8 byte case) kept, so buckets match builds that use
// libc++'s std::hash.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

uint64_t load64(const char* p) {
  uint64_t r;
  std::memcpy(&r, p, sizeof r);
  return r;
}
uint32_t load32(const char* p) {
  uint32_t r;
  std::memcpy(&r, p, sizeof r);
  return r;
}
uint64_t rotate(uint64_t v, int s) { return s == 0 ? v : ((v >> s) | (v << (64 - s))); }
uint64_t rotateAtLeast1(uint64_t v, int s) { return (v >> s) | (v << (64 - s)); }
uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }

uint64_t hashLen16(uint64_t u, uint64_t v) {
  constexpr uint64_t mul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}

uint64_t hashLen0to16(const char* s, uint64_t len) {
  if (len > 8) {
    const uint64_t a = load64(s);
    const uint64_t b = load64(s + len - 8);
    return hashLen16(a, rotateAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const uint32_t a = load32(s);
    const uint32_t b = load32(s + len - 4);
    return hashLen16(len + static_cast<uint32_t>(a << 3), b);
  }
  if (len > 0) {
    const auto a = static_cast<unsigned char>(s[0]);
    const auto b = static_cast<unsigned char>(s[len >> 1]);
    const auto c = static_cast<unsigned char>(s[len - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return shiftMix(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

uint64_t hashLen17to32(const char* s, uint64_t len) {
  const uint64_t a = load64(s) * k1;
  const uint64_t b = load64(s + 8);
  const uint64_t c = load64(s + len - 8) * k2;
  const uint64_t d = load64(s + len - 16) * k0;
  return hashLen16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

std::pair<uint64_t, uint64_t> weakHash32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}
std::pair<uint64_t, uint64_t> weakHash32(const char* s, uint64_t a, uint64_t b) {
  return weakHash32(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
}

uint64_t hashLen33to64(const char* s, uint64_t len) {
  uint64_t z = load64(s + 24);
  uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
  uint64_t b = rotate(a + z, 52);
  uint64_t c = rotate(a, 37);
  a += load64(s + 8);
  c += rotate(a, 7);
  a += load64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + rotate(a, 31) + c;
  a = load64(s + 16) + load64(s + len - 32);
  z += load64(s + len - 8);
  b = rotate(a + z, 52);
  c = rotate(a, 37);
  a += load64(s + len - 24);
  c += rotate(a, 7);
  a += load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + rotate(a, 31) + c;
  const uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return shiftMix(r * k0 + vs) * k2;
}

// ------------------------------------------------------------------- keys

struct KeyInfo {
  bool hasOs = false;
  OSPlatform os = OSPlatform::Windows;
  std::optional<GPVersion> version;
  std::optional<uint32_t> pct;
};

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Leading zeros allowed; false when the value exceeds `max`.
bool decimalAtMost(std::string_view s, uint64_t max, uint64_t& out) {
  if (!isDecimal(s)) return false;
  uint64_t v = 0;
  for (char ch : s) {
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

std::optional<OSPlatform> osToken(std::string_view tok) {
  std::string lower(tok);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (int i = 0; i < 5; ++i)
    if (lower == kOsTokens[i]) return static_cast<OSPlatform>(i);
  return std::nullopt;
}

// Compares two versions component by component over `n` components.
int compareVersions(const GPVersion& a, const GPVersion& b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a.c[static_cast<size_t>(i)] != b.c[static_cast<size_t>(i)])
      return a.c[static_cast<size_t>(i)] < b.c[static_cast<size_t>(i)] ? -1 : 1;
  }
  return 0;
}

// true: `a` is strictly more specific than `b`.
bool moreSpecific(const KeyInfo& a, const KeyInfo& b) {
  if (a.hasOs != b.hasOs) return a.hasOs;
  if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
  if (a.version && b.version) return compareVersions(*a.version, *b.version, 4) > 0;
  return false;
}

bool sameSpecificity(const KeyInfo& a, const KeyInfo& b) { return !moreSpecific(a, b) && !moreSpecific(b, a); }

template <typename T>
std::optional<T> toNumber(const std::string& text, bool allowMinus) {
  std::string_view s(text);
  bool neg = false;
  if (allowMinus && !s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const uint64_t limit = neg ? (static_cast<uint64_t>(INT32_MAX) + 1)
                             : (allowMinus ? static_cast<uint64_t>(INT32_MAX) : static_cast<uint64_t>(UINT32_MAX));
  uint64_t v = 0;
  if (!decimalAtMost(s, limit, v)) return std::nullopt;
  if (neg) return static_cast<T>(-static_cast<int64_t>(v));
  return static_cast<T>(v);
}

}  // namespace

const char* osPlatformName(OSPlatform os) {
  const int v = static_cast<int>(os);
  return (v >= 0 && v < 5) ? kOsTokens[v] : "unknown";
}

uint64_t libcxxCityHash64(std::string_view str) {
  const char* s = str.data();
  uint64_t len = str.size();
  if (len <= 32) return len <= 16 ? hashLen0to16(s, len) : hashLen17to32(s, len);
  if (len <= 64) return hashLen33to64(s, len);

  uint64_t x = load64(s + len - 40);
  uint64_t y = load64(s + len - 16) + load64(s + len - 56);
  uint64_t z = hashLen16(load64(s + len - 48) + len, load64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = weakHash32(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = weakHash32(s + len - 32, y + k1, x);
  x = x * k1 + load64(s);
  len = (len - 1) & ~static_cast<uint64_t>(63);
  do {
    x = rotate(x + y + v.first + load64(s + 8), 37) * k1;
    y = rotate(y + v.second + load64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + load64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    v = weakHash32(s, v.second * k1, x + w.first);
    w = weakHash32(s + 32, z + w.second, y + load64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z, hashLen16(v.second, w.second) + x);
}

std::optional<GPVersion> parseGPVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  GPVersion v;
  std::string_view rest = text;
  while (v.count < 4) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part[0] < '0' || part[0] > '9') break;
    size_t i = 0;
    while (i < part.size() && part[i] == '0') ++i;
    uint64_t num = 0;
    bool overflow = false;
    while (i < part.size() && part[i] >= '0' && part[i] <= '9') {
      num = num * 10 + static_cast<uint64_t>(part[i] - '0');
      if (num > UINT32_MAX) {
        overflow = true;
        break;
      }
      ++i;
    }
    if (overflow) break;
    v.c[static_cast<size_t>(v.count++)] = static_cast<uint32_t>(num);
    if (i < part.size()) break;                                    // digits followed by something else
    if (dot == std::string_view::npos || dot + 1 == rest.size()) break;
    rest.remove_prefix(dot + 1);
  }
  if (v.count < 2) return std::nullopt;
  return v;
}

GPValueParser::GPValueParser(OSPlatform os, std::optional<std::string> version, std::optional<uint32_t> userId,
                             GPLogFn log)
    : os_(os), osKnown_(true), userId_(userId), log_(std::move(log)) {
  if (version) {
    version_ = parseGPVersion(*version);
    if (!version_) throw std::invalid_argument("GPValueParser: invalid version string '" + *version + "'");
  }
  if (log_) {
    log_(GPLogLevel::debug, std::string("GPValueParser: initialized with os=") + osPlatformName(os_) +
                                ", version=" + (version ? *version : std::string("none")) +
                                ", user_id=" + (userId_ ? std::to_string(*userId_) : std::string("none")));
  }
}

GPLogFn gpLogTo(std::shared_ptr<zavo::rt::ILogger> logger) {
  if (!logger) return {};
  return [logger = std::move(logger)](GPLogLevel level, const std::string& text) {
    logger->log(level == GPLogLevel::debug ? zavo::rt::LogLevel::debug : zavo::rt::LogLevel::warning, "GPValueParser",
                __LINE__, "%s", text.c_str());
  };
}

GPValueParser::GPValueParser(OSPlatform os, std::optional<std::string> version, std::optional<uint32_t> userId,
                             std::shared_ptr<zavo::rt::ILogger> logger)
    : GPValueParser(os, std::move(version), userId, gpLogTo(std::move(logger))) {}

GPValueParser::GPValueParser(std::optional<uint32_t> userId, std::shared_ptr<zavo::rt::ILogger> logger)
    : GPValueParser(userId, gpLogTo(std::move(logger))) {}

GPValueParser::GPValueParser(std::optional<uint32_t> userId, GPLogFn log) : userId_(userId), log_(std::move(log)) {
  if (log_) {
    log_(GPLogLevel::debug, "GPValueParser: initialized without OS context, user_id=" +
                                (userId_ ? std::to_string(*userId_) : std::string("none")));
  }
}

void GPValueParser::warn(const std::string& text) const {
  if (log_) log_(GPLogLevel::warning, text);
}

uint32_t GPValueParser::bucketOf(const std::string& base, uint32_t userId) {
  return static_cast<uint32_t>(libcxxCityHash64(base + ":" + std::to_string(userId)) % 100);
}

std::optional<std::string> GPValueParser::getValue(const std::string& base, const Map& values) const {
  const std::string* bestKey = nullptr;
  const std::string* bestValue = nullptr;
  KeyInfo best;
  for (auto it = values.lower_bound(base); it != values.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, base.size(), base) != 0) break;
    if (key.size() > base.size() && key[base.size()] != '.') continue;

    KeyInfo info;
    bool bad = false;
    if (key.size() > base.size() + 1) {
      std::string_view suffix(key);
      suffix.remove_prefix(base.size() + 1);
      std::vector<std::string_view> tokens;
      size_t start = 0;
      while (true) {
        const size_t dash = suffix.find('-', start);
        if (dash == std::string_view::npos) {
          if (start < suffix.size()) tokens.push_back(suffix.substr(start));
          break;
        }
        tokens.push_back(suffix.substr(start, dash - start));
        start = dash + 1;
      }
      for (std::string_view tok : tokens) {
        if (tok.empty()) {
          warn("GPValueParser: empty token in key '" + key + "'; key will be ignored");
          bad = true;
          break;
        }
        if (tok.size() >= 2 && (tok.back() == 'p' || tok.back() == 'P')) {
          uint64_t pct = 0;
          if (decimalAtMost(tok.substr(0, tok.size() - 1), 100, pct)) {
            if (info.pct) {
              warn("GPValueParser: duplicate pct token in key '" + key + "'; key will be ignored");
              bad = true;
              break;
            }
            info.pct = static_cast<uint32_t>(pct);
            continue;
          }
          warn("GPValueParser: token '" + std::string(tok) + "' in key '" + key +
               "' ends with 'p' but is not a valid percentage; treating as OS/version token");
        }
        if (auto os = osToken(tok)) {
          if (info.hasOs) {
            warn("GPValueParser: duplicate OS token in key '" + key + "'; key will be ignored");
            bad = true;
            break;
          }
          info.hasOs = true;
          info.os = *os;
          continue;
        }
        auto ver = parseGPVersion(tok);
        if (!ver) {
          warn("GPValueParser: unrecognised token '" + std::string(tok) + "' in key '" + key +
               "'; key will be ignored");
          bad = true;
          break;
        }
        if (info.version) {
          warn("GPValueParser: duplicate version token in key '" + key + "'; key will be ignored");
          bad = true;
          break;
        }
        info.version = ver;
      }
      if (!bad && info.version && !info.hasOs) {
        warn("GPValueParser: version without OS in key '" + key + "'; key will be ignored");
        bad = true;
      }
    }
    if (bad) continue;

    // Does it apply to this machine and user?
    if (info.hasOs && (!osKnown_ || info.os != os_)) continue;
    if (info.version && version_) {
      const int n = std::min(info.version->count, version_->count);
      if (compareVersions(*version_, *info.version, n) < 0) continue;
    }
    if (info.pct && userId_ && bucketOf(base, *userId_) >= *info.pct) continue;

    if (bestKey == nullptr || moreSpecific(info, best)) {
      bestKey = &key;
      bestValue = &it->second;
      best = info;
    } else if (sameSpecificity(info, best)) {
      warn("GPValueParser: tie between equally-specific GP keys '" + *bestKey + "' and '" + key +
           "' for base name '" + base + "'; keeping '" + *bestKey + "'");
    }
  }
  if (bestValue == nullptr) return std::nullopt;
  return *bestValue;
}

std::optional<bool> GPValueParser::getValueAsBool(const std::string& base, const Map& values) const {
  auto v = getValue(base, values);
  if (!v) return std::nullopt;
  if (*v == "true" || *v == "True" || *v == "1") return true;
  if (*v == "false" || *v == "False" || *v == "0") return false;
  warn("GPValueParser: cannot convert value '" + *v + "' to bool for GP '" + base + "'");
  return std::nullopt;
}

std::optional<int32_t> GPValueParser::getValueAsInt(const std::string& base, const Map& values) const {
  auto v = getValue(base, values);
  if (!v) return std::nullopt;
  auto n = toNumber<int32_t>(*v, true);
  if (!n) warn("GPValueParser: cannot convert value '" + *v + "' to numeric for GP '" + base + "'");
  return n;
}

std::optional<uint32_t> GPValueParser::getValueAsUint32(const std::string& base, const Map& values) const {
  auto v = getValue(base, values);
  if (!v) return std::nullopt;
  auto n = toNumber<uint32_t>(*v, false);
  if (!n) warn("GPValueParser: cannot convert value '" + *v + "' to numeric for GP '" + base + "'");
  return n;
}

}  // namespace zavo::platform
