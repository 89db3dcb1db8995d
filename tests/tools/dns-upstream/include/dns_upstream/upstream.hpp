#pragma once
// A scripted DNS upstream for tests, over UDP and TCP on the same port. What
// it does with a query is read from the query name's first label, a list of
// directives joined by '-', so one server plays every scenario:
//   dN       answer after N ms            never    never answer
//   dropN    ignore the first N copies of this name (then behave)
//   wrongid  first an answer with another id, then the right one
//   wrongq   first an answer to another question, then the right one
//   empty    first an empty datagram (UDP), then the right answer
//   bigN     the answer is exactly N bytes (A record plus TXT padding)
//   aaaa     add an AAAA record 2001:db8::1 (TTL 120) after the A record
//   noaddr   answer without address records
//   byte     TCP: write the framed answer one byte per write
//   two      TCP: the answer frame, a second frame and stray bytes in one write
//   zero     TCP: a frame of length 0, connection kept open
//   eofmid   TCP: half the framed answer, then close
// Unknown words are ignored. The A record is 198.18.99.<tag> (TTL 60), so
// answers of different servers differ. Each query's arrival (time, protocol,
// source address and port, id, name) is recorded, and written as a line to a
// file when one is given.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zavo::dnsupstream {

struct Arrival {
  double ms = 0;  // CLOCK_MONOTONIC in milliseconds: comparable across processes
  bool tcp = false;
  std::string source;
  uint16_t sourcePort = 0;
  uint16_t id = 0;
  std::string name;
};

struct Options {
  std::vector<std::string> addresses;  // numeric, IPv4 or IPv6
  uint16_t port = 53;                  // 0: one free port, the same for UDP and TCP
  std::string defaults;                // directives applied before the name's own
  uint8_t tag = 1;
  std::string recordFile;
};

// Builds the answer to a query; the default is the scripted one above.
using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& query)>;

class Upstream {
 public:
  // Binds every address (throws std::runtime_error when one fails) and serves
  // on its own thread until destroyed.
  explicit Upstream(Options options);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  uint16_t port() const;
  std::vector<Arrival> arrivals() const;
  // Messages written (datagrams or frames' first bytes), whatever they were.
  size_t answersSent() const;
  // Replaces the scripted answer; timing directives still apply.
  void setResponder(Responder responder);

  // The scripted answer to `query`, `size` bytes when non-zero.
  static std::vector<uint8_t> scriptedAnswer(const std::vector<uint8_t>& query, uint8_t tag, size_t size,
                                             bool aaaa, bool noaddr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::dnsupstream
