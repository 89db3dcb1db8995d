// Keeps the crash reporter's identity in step with the shared settings, prints
// "identity <account> <user>" for each identity it applies, and crashes with
// SIGSEGV when it reads "crash" on standard input. argv[1]: the report folder.
#include <iostream>
#include <string>

#include <zavo/crash/crash_reporter.hpp>

#include "ZavoSharedUtils/CrashReportIdentitySource.hpp"
#include <zavo/testing/deliberate_fault.hpp>

int main(int argc, char** argv) {
  using namespace zavo;
  if (argc < 2) return 2;
  crash::CrashReporter::install({argv[1], "CrashIdentityTestProgram", "1.0"});
  auto subscription = CrashReportIdentitySource::observeIdentityChanges([](const CrashReportIdentitySource::Identity& id) {
    CrashReportIdentitySource::applyIfPresent(
        id, [](const std::string& value, const std::string& key) { crash::CrashReporter::setCustomValue(value, key); },
        [](const std::string& value) { crash::CrashReporter::setUserID(value); });
    std::cout << "identity " << id.accountId << " " << id.userId << std::endl;
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "crash") {
      zavo::testing::storeThroughNull();
    }
  }
  return 0;
}
