#include "dns_relay/dns_parser.hpp"

#include <fmt/format.h>

namespace dns_relay {

namespace {

uint16_t be16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }
uint32_t be32(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint32_t>(m[at]) << 24 | static_cast<uint32_t>(m[at + 1]) << 16 |
         static_cast<uint32_t>(m[at + 2]) << 8 | static_cast<uint32_t>(m[at + 3]);
}

constexpr int kMaxJumps = 5;

}  // namespace

void DnsParser::report(const char* func, int line, const char* text) {
  logger_.log(zavo::rt::LogLevel::error, func, line, "%s", text);
}

void DnsParser::Parse(std::span<const uint8_t> message) {
  const auto length = static_cast<int64_t>(message.size());
  if (length < 12) {
    report("Parse", __LINE__, "Invalid DNS message length");
    return;
  }
  id = be16(message, 0);
  flags = be16(message, 2);
  qdcount = be16(message, 4);
  ancount = be16(message, 6);
  nscount = be16(message, 8);
  arcount = be16(message, 10);
  int32_t offset = 12;
  for (uint16_t i = 0; i < qdcount; ++i) {
    std::string name = ReadName(message, offset);
    if (static_cast<int64_t>(offset) + 4 > length) {
      report("Parse", __LINE__, "Invalid DNS question length");
      return;
    }
    DnsQuestion q;
    q.name = std::move(name);
    q.type = be16(message, static_cast<size_t>(offset));
    q.dnsClass = be16(message, static_cast<size_t>(offset) + 2);
    offset += 4;
    questions.push_back(std::move(q));
  }
  ParseAnswerSection(message, offset);
}

std::string DnsParser::ReadName(std::span<const uint8_t> message, int32_t& offset) {
  const auto length = static_cast<int64_t>(message.size());
  std::string result;
  int64_t pos = offset;
  if (pos < 0 || pos >= length) return result;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    const uint8_t len = message[static_cast<size_t>(pos)];
    if (len == 0) {
      if (!jumped) offset = static_cast<int32_t>(pos + 1);
      return result;
    }
    if (len >= 0x40) {
      if (pos + 1 >= length) {
        report("ReadName", __LINE__, "Invalid DNS compression pointer");
        return {};
      }
      if (!jumped) offset = static_cast<int32_t>(pos + 2);
      const int64_t target = static_cast<int64_t>(len & 0x3F) << 8 | message[static_cast<size_t>(pos + 1)];
      if (jumps >= kMaxJumps || target >= length) {
        report("ReadName", __LINE__, "Invalid DNS compression pointer or too many jumps");
        return {};
      }
      ++jumps;
      jumped = true;
      pos = target;
    } else {
      const int64_t end = pos + 1 + len;
      if (end > length) {
        report("ReadName", __LINE__, "Invalid DNS name length");
        return {};
      }
      if (!result.empty()) result.push_back('.');
      result.append(reinterpret_cast<const char*>(message.data()) + pos + 1, len);
      pos = end;
    }
    if (pos >= length) return result;
  }
}

void DnsParser::ParseAnswerSection(std::span<const uint8_t> message, int32_t& offset) {
  for (uint16_t i = 0; i < ancount; ++i) {
    DnsAnswer answer;
    ParseResourceRecord(message, offset, answer);
    if (!answer.name.empty() && (!answer.ipv4.empty() || !answer.ipv6.empty())) answers.push_back(std::move(answer));
  }
}

void DnsParser::ParseResourceRecord(std::span<const uint8_t> message, int32_t& offset, DnsAnswer& answer) {
  const auto length = static_cast<int64_t>(message.size());
  answer.name = ReadName(message, offset);
  const int64_t p = offset;
  if (p + 10 > length) {
    report("ParseResourceRecord", __LINE__, "Invalid DNS answer length");
    return;
  }
  const auto at = static_cast<size_t>(p);
  answer.type = be16(message, at);
  answer.dnsClass = be16(message, at + 2);
  answer.ttl = be32(message, at + 4);
  const uint16_t rdlength = be16(message, at + 8);
  offset = static_cast<int32_t>(p + 10);
  if (p + 10 + rdlength > length) {
    report("ParseResourceRecord", __LINE__, "Invalid DNS answer rdata length");
    return;
  }
  const auto rdata = message.subspan(at + 10, rdlength);
  if (answer.type == 1 && rdlength == 4) {
    answer.ipv4 = ParseIpv4Address(rdata);
  } else if (answer.type == 28 && rdlength == 16) {
    answer.ipv6 = ParseIpv6Address(rdata);
  }
  offset += rdlength;
}

std::string DnsParser::ParseIpv4Address(std::span<const uint8_t> b) {
  if (b.size() != 4) return {};
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string DnsParser::ParseIpv6Address(std::span<const uint8_t> b) {
  if (b.size() != 16) return {};
  return fmt::format("{:x}:{:x}:{:x}:{:x}:{:x}:{:x}:{:x}:{:x}", be16(b, 0), be16(b, 2), be16(b, 4), be16(b, 6),
                     be16(b, 8), be16(b, 10), be16(b, 12), be16(b, 14));
}

namespace {

// Walks the labels of one (possibly compressed) name without copying it.
class LabelWalker {
 public:
  LabelWalker(std::span<const uint8_t> m, size_t pos) : m_(m), pos_(pos) {}
  // Next label: {start, length}; length 0 at the root. False on a bad name.
  bool next(size_t& start, uint8_t& len) {
    for (;;) {
      if (pos_ >= m_.size()) return false;
      const uint8_t b = m_[pos_];
      if (b >= 0x40) {
        if (pos_ + 1 >= m_.size() || ++jumps_ > kMaxJumps) return false;
        const size_t target = static_cast<size_t>(b & 0x3F) << 8 | m_[pos_ + 1];
        if (!jumped_) end_ = pos_ + 2;
        jumped_ = true;
        pos_ = target;
        continue;
      }
      if (pos_ + 1 + b > m_.size()) return false;
      start = pos_ + 1;
      len = b;
      pos_ += 1 + b;
      if (b == 0 && !jumped_) end_ = pos_;
      return true;
    }
  }
  size_t end() const { return end_; }

 private:
  std::span<const uint8_t> m_;
  size_t pos_;
  size_t end_ = 0;
  bool jumped_ = false;
  int jumps_ = 0;
};

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

bool answerMatchesQuery(std::span<const uint8_t> query, std::span<const uint8_t> answer) {
  if (query.size() < 12 || answer.size() < 12) return false;
  if (query[0] != answer[0] || query[1] != answer[1]) return false;
  if (be16(query, 4) == 0) return true;
  if (be16(answer, 4) == 0) return false;
  LabelWalker q(query, 12), a(answer, 12);
  for (;;) {
    size_t qs = 0, as = 0;
    uint8_t ql = 0, al = 0;
    if (!q.next(qs, ql) || !a.next(as, al) || ql != al) return false;
    for (uint8_t i = 0; i < ql; ++i)
      if (lower(query[qs + i]) != lower(answer[as + i])) return false;
    if (ql == 0) break;
  }
  const size_t qe = q.end(), ae = a.end();
  if (qe + 4 > query.size() || ae + 4 > answer.size()) return false;
  return query[qe] == answer[ae] && query[qe + 1] == answer[ae + 1] && query[qe + 2] == answer[ae + 2] &&
         query[qe + 3] == answer[ae + 3];
}

}  // namespace dns_relay
