// A second process for the settings tests. Commands:
//   watch-doorbell   prints each value that $officeModeWsDoorbell publishes
//                    (the current one first), then "ready"; runs until killed
//   write-doorbell N writes officeModeWsDoorbell
//   write-always-on  writes true to alwaysOnEnabled; prints "written" or the
//                    refusal ("rootWritten: <message>")
//   read-force-install  prints dnsRelayForceInstallation (standard store)
#include <ZavoSharedUtils/UserDefaults.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using zavo::UserDefaults;

// Ends without running static destructors: the store's watcher and the
// notification thread may still be delivering this process's own write.
int finish() {
  std::fflush(stdout);
  std::_Exit(0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "watch-doorbell") {
    auto subscription = UserDefaults::officeModeWsDoorbell().projectedValue().sink([](const std::int64_t& v) {
      std::printf("%lld\n", static_cast<long long>(v));
      std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (command == "write-doorbell" && argc == 3) {
    UserDefaults::officeModeWsDoorbell().setWrappedValue(std::atoll(argv[2]));
    return finish();
  }
  if (command == "write-always-on") {
    try {
      UserDefaults::alwaysOnEnabled().setWrappedValue(true);
      std::printf("written\n");
    } catch (const zavo::defaults::DefaultsError& e) {
      std::printf("%s: %s\n", e.code() == zavo::defaults::DefaultsError::Code::rootWritten ? "rootWritten" : "other",
                  e.what());
    }
    std::printf("%s\n", UserDefaults::alwaysOnEnabled().wrappedValue() ? "true" : "false");
    return finish();
  }
  if (command == "read-force-install") {
    std::printf("%s\n", UserDefaults::dnsRelayForceInstallation().wrappedValue() ? "true" : "false");
    return finish();
  }
  return 2;
}
