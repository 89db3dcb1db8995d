// Crashes on purpose: installs the crash reporter for the folder in argv[1],
// sets the key=value pairs of the other arguments ("user=<id>" sets the user
// identifier) and then dereferences a null pointer.
#include <cstdio>
#include <cstring>
#include <string>

#include <zavo/crash/crash_reporter.hpp>
#include <zavo/testing/deliberate_fault.hpp>

// "--marker orderly|crash" as the second argument: reports whether the
// previous run crashed, then ends in order (status 0) or crashes.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc == 4 && std::strcmp(argv[2], "--marker") == 0) {
    zavo::crash::CrashReporter::install({argv[1], "crash_test_program", "1"});
    std::printf("previous run crashed: %d\n", zavo::crash::CrashReporter::didCrashDuringPreviousLaunch() ? 1 : 0);
    std::fflush(stdout);
    if (std::strcmp(argv[3], "orderly") == 0) {
      zavo::crash::CrashReporter::markOrderlyExit();
      return 0;
    }
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  zavo::crash::CrashReporter::install({argv[1], "crash_test_program", "1.2.3 (45)"});
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    if (arg.compare(0, eq, "user") == 0)
      zavo::crash::CrashReporter::setUserID(arg.substr(eq + 1));
    else
      zavo::crash::CrashReporter::setCustomValue(arg.substr(eq + 1), arg.substr(0, eq));
  }
  std::puts("crashing");
  std::fflush(stdout);
  zavo::testing::storeThroughNull();
  return 0;
}
