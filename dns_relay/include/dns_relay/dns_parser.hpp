#pragma once
// Reads one DNS message (RFC 1035 wire format): the header, the questions and
// the A/AAAA answers. Never throws and never reads outside the message; every
// malformed field is reported to the logger at error level and parsing stops
// or goes on as each step says, keeping what was read.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zavo_rt/logger.hpp"

namespace dns_relay {

struct DnsQuestion {
  std::string name;  // labels joined by ".", no trailing dot
  uint16_t type = 0;
  uint16_t dnsClass = 0;
};

class DnsParser {
 public:
  struct DnsAnswer {
    std::string name;
    uint16_t type = 0;
    uint16_t dnsClass = 0;
    uint32_t ttl = 0;
    std::string ipv4;
    std::string ipv6;
  };

  explicit DnsParser(zavo::rt::ILogger& logger) : logger_(logger) {}

  void Parse(std::span<const uint8_t> message);
  void Parse(const uint8_t* data, size_t length) { Parse(std::span<const uint8_t>(data, length)); }

  // Decodes the name at `offset` and moves `offset` past its encoding there.
  std::string ReadName(std::span<const uint8_t> message, int32_t& offset);
  void ParseAnswerSection(std::span<const uint8_t> message, int32_t& offset);
  void ParseResourceRecord(std::span<const uint8_t> message, int32_t& offset, DnsAnswer& answer);

  static std::string ParseIpv4Address(std::span<const uint8_t> bytes);
  // Eight lower-case hex groups, never "::" compression: 2001:db8:0:0:0:0:0:1.
  static std::string ParseIpv6Address(std::span<const uint8_t> bytes);

  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsAnswer> answers;

 private:
  void report(const char* func, int line, const char* text);
  zavo::rt::ILogger& logger_;
};

// Whether `answer` answers `query` (RFC 5452 section 9.1): the same message
// id and, when the query has a question, the same first question (name
// compared without regard to ASCII case, type and class equal). Quiet: a
// datagram that fails is simply not the answer.
bool answerMatchesQuery(std::span<const uint8_t> query, std::span<const uint8_t> answer);

}  // namespace dns_relay
