#pragma once
// Builds DNS messages for tests: queries and answers with A, AAAA, CNAME and
// padding TXT records.
#include <cstdint>
#include <string>
#include <vector>

namespace dns_relay::testing {

inline void putName(std::vector<uint8_t>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

inline void put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}
inline void put32(std::vector<uint8_t>& m, uint32_t v) {
  put16(m, static_cast<uint16_t>(v >> 16));
  put16(m, static_cast<uint16_t>(v));
}

inline std::vector<uint8_t> header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  std::vector<uint8_t> m;
  put16(m, id);
  put16(m, flags);
  put16(m, qd);
  put16(m, an);
  put16(m, 0);
  put16(m, 0);
  return m;
}

inline std::vector<uint8_t> makeQuery(uint16_t id, const std::string& name, uint16_t type = 1) {
  auto m = header(id, 0x0100, 1, 0);
  putName(m, name);
  put16(m, type);
  put16(m, 1);
  return m;
}

struct Record {
  uint16_t type;
  std::vector<uint8_t> rdata;
  uint32_t ttl = 60;
  std::string name;  // empty: pointer to the question name (offset 12)
};

inline Record aRecord(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t ttl = 60, std::string name = {}) {
  return {1, {a, b, c, d}, ttl, std::move(name)};
}
inline Record aaaaRecord(std::vector<uint8_t> bytes16, uint32_t ttl = 60, std::string name = {}) {
  return {28, std::move(bytes16), ttl, std::move(name)};
}

// An answer to `query` (its question copied) with the given records.
inline std::vector<uint8_t> makeAnswer(const std::vector<uint8_t>& query, const std::vector<Record>& records) {
  std::vector<uint8_t> m(query.begin(), query.end());
  m[2] |= 0x80;
  m[6] = static_cast<uint8_t>(records.size() >> 8);
  m[7] = static_cast<uint8_t>(records.size());
  for (const Record& r : records) {
    if (r.name.empty()) {
      m.push_back(0xC0);
      m.push_back(12);
    } else {
      putName(m, r.name);
    }
    put16(m, r.type);
    put16(m, 1);
    put32(m, r.ttl);
    put16(m, static_cast<uint16_t>(r.rdata.size()));
    m.insert(m.end(), r.rdata.begin(), r.rdata.end());
  }
  return m;
}

// An answer of exactly `total` bytes: one A record, then a TXT record padding
// the rest (total must leave room for both).
inline std::vector<uint8_t> makeSizedAnswer(const std::vector<uint8_t>& query, size_t total) {
  auto m = makeAnswer(query, {aRecord(198, 18, 99, 1)});
  m[7] = 2;
  const size_t fixed = m.size() + 2 + 10;  // TXT owner pointer and fixed fields
  size_t rdlen = total - fixed;
  m.push_back(0xC0);
  m.push_back(12);
  put16(m, 16);
  put16(m, 1);
  put32(m, 60);
  put16(m, static_cast<uint16_t>(rdlen));
  size_t marker = 0;
  while (rdlen > 0) {
    const size_t chunk = std::min<size_t>(255, rdlen - 1);
    m.push_back(static_cast<uint8_t>(chunk));
    for (size_t i = 0; i < chunk; ++i) m.push_back(static_cast<uint8_t>('a' + (marker++ % 26)));
    rdlen -= chunk + 1;
  }
  return m;
}

}  // namespace dns_relay::testing
