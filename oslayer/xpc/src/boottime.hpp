#pragma once
// CLOCK_BOOTTIME helpers: time that keeps counting while the machine sleeps.
#include <cstdint>
#include <ctime>

namespace zavo::xpc {

inline std::uint64_t boottimeNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace zavo::xpc
