#include "ZavoClientCore/RegistrationErrorText.hpp"

#include <zavolib/zavo_auth.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace zavo {

namespace {

struct Signed {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// An optional sign and at least one digit, digits only; the magnitude stops
// just above `limit`, so it cannot overflow.
std::optional<Signed> readDecimal(std::string_view text, std::uint64_t limit) {
  Signed out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out.magnitude = out.magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (out.magnitude > limit) return std::nullopt;
  }
  return out;
}

// Unsigned 32-bit; a "-" only before zero.
std::optional<std::uint32_t> readUInt32(std::string_view text) {
  auto v = readDecimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!v || (v->negative && v->magnitude != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(v->magnitude);
}

std::optional<std::int32_t> readInt32(std::string_view text) {
  auto v = readDecimal(text, std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1);
  if (!v) return std::nullopt;
  if (v->negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(v->magnitude));
  if (v->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return static_cast<std::int32_t>(v->magnitude);
}

}  // namespace

std::optional<std::string> registrationErrorText(const RegisterResponse& response) {
  if (!response.vpn_reg_result || response.vpn_reg_result->empty()) return std::nullopt;
  const std::string& text = *response.vpn_reg_result;
  if (auto code = readUInt32(text)) {
    if (*code == 0) return std::nullopt;
    if (*code == 8 || *code == 9 || *code == 11) return std::string(" ");
  }
  auto code = readInt32(text);
  if (!code) return std::nullopt;
  char buffer[ZAVO_LOGIN_ERROR_TEXT_BUFFER];
  const int n = zavo_login_error_text(*code, false, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace zavo
