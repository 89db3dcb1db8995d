// A real invalid memory store, for test programs that crash on purpose to
// exercise the crash reporter. It is kept out of UndefinedBehaviorSanitizer's
// null check so that under every build the fault reaches the installed signal
// handler, and the pointer is read from a volatile so no compiler proves it
// null and replaces the store with a trap.
#pragma once

namespace zavo::testing {

inline int* volatile g_faultAddress = nullptr;

__attribute__((no_sanitize("undefined"), noinline)) inline void storeThroughNull() { *g_faultAddress = 1; }

}  // namespace zavo::testing
