// Any bytes through the DNS parser and the answer check: neither may read
// outside the message or fail to come back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dns_relay/dns_parser.hpp"

namespace {

class NullLogger : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel, const char*, int, const char*, va_list) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NullLogger log;
  dns_relay::DnsParser parser(log);
  parser.Parse(data, size);
  for (const auto& a : parser.answers) {
    if (a.name.empty() || (a.ipv4.empty() && a.ipv6.empty())) __builtin_trap();
  }
  // The input as a query and, split in two, as query and answer.
  const std::span<const uint8_t> all(data, size);
  (void)dns_relay::answerMatchesQuery(all, all);
  (void)dns_relay::answerMatchesQuery(all.first(size / 2), all.subspan(size / 2));
  int32_t offset = size > 12 ? 12 : 0;
  (void)parser.ReadName(all, offset);
  return 0;
}
