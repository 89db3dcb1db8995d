// dns-upstream: the scripted DNS upstream as a program, for test networks.
// Serves until SIGTERM or SIGINT; prints "ready <port>" once bound.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "dns_upstream/upstream.hpp"

namespace {

const char* kUsage =
    "usage: dns-upstream --listen ADDR [--listen ADDR...] [--port N] [--default DIRECTIVES]\n"
    "                    [--tag N] [--record FILE]\n"
    "A scripted DNS server over UDP and TCP. What it does with a query is read from the\n"
    "first label of the queried name (directives joined by '-': dN, never, dropN, wrongid,\n"
    "wrongq, empty, bigN, aaaa, noaddr, byte, two, zero, eofmid); --default adds directives\n"
    "to every query. --record appends one line per query: ms tcp|udp source port id name.\n";

}  // namespace

int main(int argc, char** argv) {
  zavo::dnsupstream::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      options.addresses.push_back(value());
    } else if (a == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value()));
    } else if (a == "--default") {
      options.defaults = value();
    } else if (a == "--tag") {
      options.tag = static_cast<uint8_t>(std::stoi(value()));
    } else if (a == "--record") {
      options.recordFile = value();
    } else {
      std::fputs(kUsage, stderr);
      return 64;
    }
  }
  if (options.addresses.empty()) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    zavo::dnsupstream::Upstream upstream(options);
    std::printf("ready %u\n", upstream.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dns-upstream: %s\n", e.what());
    return 1;
  }
  return 0;
}
