// zavo-stub-helper: a scripted privileged helper for the extension's IPC
// tests (installed in test roots as PrivilegedHelper). It reaches the
// extension's service by the name the helper derives from its own build, or
// by --service.
//
// stdin:  register                registerHelper:
//         fetch <selector>        one of the providerFetch requests
//         ask                     answerIfRegister:
// stdout: registered <0|1>, asked <0|1>, fetch <selector> null|<hex>, error <description>
#include <SharedFiles/TunnelExtensionIPC.hpp>
#include <ZavoSharedUtils/AppVersion.hpp>
#include <ZavoSharedUtils/Constants.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zavo/paths/paths.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>

using namespace zavo;

namespace {

constexpr const char* kUsage =
    "usage: zavo-stub-helper [--service-dir DIR] [--service NAME]\n"
    "A scripted helper client of the tunnel extension's IPC service (test program); commands on stdin.\n";

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const IPCBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> serviceDir, serviceName;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--service-dir") && i + 1 < argc) {
      serviceDir = argv[++i];
    } else if (!std::strcmp(argv[i], "--service") && i + 1 < argc) {
      serviceName = argv[++i];
    } else {
      std::fprintf(stderr, "zavo-stub-helper: unknown argument %s\n%s", argv[i], kUsage);
      return 64;
    }
  }
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stub-helper"));
  const std::string name =
      serviceName.value_or(Constants::SystemExtension::networkExtensionMachServiceName(AppVersion::main().buildNumber));
  xpc::PeerRequirement requirement;
  if (serviceDir) requirement.programDir = *serviceDir;
  requirement.uids = {0};
  auto connection = xpc::Connection::toSocket(paths::systemServiceSocket(name), requirement);
  connection->resume();
  // One call at a time: each answer (or error) is printed before the next
  // command is read.
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, selector;
    words >> command >> selector;
    auto done = std::make_shared<std::promise<std::string>>();
    ProviderCommunicationProxy proxy(connection,
                                     [done](const xpc::Error& e) { done->set_value("error " + e.describe()); });
    if (command == "register") {
      proxy.registerHelper([done](bool ok) { done->set_value(std::string("registered ") + (ok ? "1" : "0")); });
    } else if (command == "ask") {
      proxy.answerIfRegister([done](bool ok) { done->set_value(std::string("asked ") + (ok ? "1" : "0")); });
    } else if (command == "fetch") {
      proxy.providerFetch(selector, [done, selector](std::optional<IPCBytes> data) {
        done->set_value("fetch " + selector + " " + (data ? hex(*data) : std::string("null")));
      });
    } else {
      out("unknown " + command);
      continue;
    }
    auto future = done->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      out("error no answer");
      continue;
    }
    out(future.get());
  }
  connection->invalidate();
  return 0;
}
