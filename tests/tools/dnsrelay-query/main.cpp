// dnsrelay-query: sends one DNS query through the forwarder facade to the
// given servers and prints the answer, or the outcome code and text. The exit
// status is the code's magnitude (0 for an answer). A test tool.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "DnsRelayKit/DnsForwarder.hpp"
#include "dns_relay/dns_parser.hpp"

namespace {

const char* kUsage =
    "usage: dnsrelay-query [--tcp] [--type A|AAAA|TXT|N] [--server DNS[,BIND]]... [--match-server DNS[,BIND]]...\n"
    "                      [--match-suffix SUFFIX]... [--timeout MS] [--retries N] [--wildcard] [--port N]\n"
    "                      [--verbose] NAME\n"
    "Prints \"answer <bytes> bytes rcode <n>\" and one line per address record, or \"error <code> <text>\".\n"
    "Exit status: 0 for an answer, otherwise the outcome code without its sign (cancelled: 6).\n";

zavo::DnsServerBinding parseServer(const std::string& spec) {
  const auto comma = spec.find(',');
  if (comma == std::string::npos) return {spec, ""};
  return {spec.substr(0, comma), spec.substr(comma + 1)};
}

std::vector<uint8_t> makeQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot == start || dot - start > 63) throw std::invalid_argument("bad label in " + name);
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  // EDNS(0): answers up to 4096 bytes over UDP.
  m[11] = 1;
  m.insert(m.end(), {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0});
  return m;
}

class QuietLogger : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel, const char*, int, const char*, va_list) override {}
  bool wants(zavo::rt::LogLevel) const override { return false; }
};

int usageError(const std::string& why) {
  std::cerr << "dnsrelay-query: " << why << "\n" << kUsage;
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  bool tcp = false, wildcard = false, verbose = false;
  uint16_t type = 1, port = 0;
  uint32_t timeoutMs = 2000, retries = 1;
  std::vector<zavo::DnsServerBinding> servers, matchServers;
  std::vector<std::string> suffixes;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--tcp") { tcp = true; continue; }
    if (a == "--wildcard") { wildcard = true; continue; }
    if (a == "--verbose") { verbose = true; continue; }
    if (a.rfind("--", 0) != 0) {
      if (!name.empty()) return usageError("one name only");
      name = a;
      continue;
    }
    if (i + 1 >= argc) return usageError("missing value for " + a);
    const std::string v = argv[++i];
    try {
      if (a == "--server") servers.push_back(parseServer(v));
      else if (a == "--match-server") matchServers.push_back(parseServer(v));
      else if (a == "--match-suffix") suffixes.push_back(v);
      else if (a == "--timeout") timeoutMs = static_cast<uint32_t>(std::stoul(v));
      else if (a == "--retries") retries = static_cast<uint32_t>(std::stoul(v));
      else if (a == "--port") port = static_cast<uint16_t>(std::stoul(v));
      else if (a == "--type") type = v == "A" ? 1 : v == "AAAA" ? 28 : v == "TXT" ? 16 : static_cast<uint16_t>(std::stoul(v));
      else return usageError("unknown option " + a);
    } catch (const std::exception&) {
      return usageError("bad value for " + a + ": " + v);
    }
  }
  if (name.empty()) return usageError("a name is required");
  if (servers.empty() && matchServers.empty()) return usageError("at least one --server or --match-server");

  std::vector<uint8_t> query;
  try {
    query = makeQuery(static_cast<uint16_t>(::getpid()), name, type);
  } catch (const std::exception& e) {
    return usageError(e.what());
  }

  auto logger = spdlog::stderr_logger_st("dnsrelay-query");
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::warn);
  zavo::DnsForwarder forwarder(logger);
  if (port != 0) forwarder.handleForTesting().setUpstreamPortForTesting(port);
  forwarder.configure(zavo::DnsForwarderConfiguration(servers, matchServers, suffixes, timeoutMs, retries, false,
                                                      wildcard, true));
  forwarder.start();

  std::promise<zavo::DnsForwardOutcome> promise;
  auto outcome = promise.get_future();
  auto completion = [&promise](zavo::DnsForwardOutcome o) { promise.set_value(std::move(o)); };
  if (tcp)
    forwarder.forwardTCP(query, completion);
  else
    forwarder.forwardUDP(query, completion);
  const zavo::DnsForwardOutcome result = outcome.get();
  forwarder.stop();

  if (const auto* r = std::get_if<zavo::DnsForwardResponse>(&result)) {
    QuietLogger quiet;
    dns_relay::DnsParser parser(quiet);
    parser.Parse(r->data);
    std::printf("answer %zu bytes rcode %u\n", r->data.size(), parser.flags & 0x0F);
    for (const auto& a : parser.answers) {
      if (!a.ipv4.empty()) std::printf("A %s %u %s\n", a.name.c_str(), a.ttl, a.ipv4.c_str());
      if (!a.ipv6.empty()) std::printf("AAAA %s %u %s\n", a.name.c_str(), a.ttl, a.ipv6.c_str());
    }
    return 0;
  }
  if (std::holds_alternative<zavo::DnsForwardCancelled>(result)) {
    std::printf("error -6 DNS query cancelled\n");
    return 6;
  }
  const auto& err = std::get<zavo::DnsForwarderError>(result);
  int code = err.code();
  switch (err.kind()) {
    case zavo::DnsForwarderError::Kind::timeout: code = -3; break;
    case zavo::DnsForwarderError::Kind::noServersConfigured: code = -2; break;
    case zavo::DnsForwarderError::Kind::notRunning: code = -1; break;
    case zavo::DnsForwarderError::Kind::networkError: break;
  }
  std::printf("error %d %s\n", code, err.errorDescription().c_str());
  return code < 0 ? -code : (code == 0 ? 1 : code);
}
