#pragma once
// The operating systems the shared code is built for.

namespace zavo {

// `linux` runs the desktop rules (those of macOS): one tunnel process per
// session that outlives the user interface.
enum class Platform { iOS, macOS, linux };

// The platform of this build.
constexpr Platform currentPlatform() {
#if defined(__linux__)
  return Platform::linux;
#elif defined(__APPLE__) && defined(TARGET_OS_IPHONE) && TARGET_OS_IPHONE
  return Platform::iOS;
#else
  return Platform::macOS;
#endif
}

// macOS and Linux: desktop systems.
constexpr bool isDesktop(Platform p) { return p == Platform::macOS || p == Platform::linux; }

}  // namespace zavo
