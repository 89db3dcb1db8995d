#pragma once
// The client side of the block transport for tests: sends one request in
// blocks (stop-and-wait, re-sending a block that is not acknowledged) and
// collects the answer, acknowledging each block. Written from the wire rules,
// independent of the product's client.
#include <optional>
#include <string>

#include <zavo/servicesim/http_text.hpp>
#include <zavo/servicesim/tdt.hpp>

#include "test_client.hpp"

namespace zavo::servicesim::testing {

struct TdtResult {
  std::optional<HttpResponse> response;
  int resends = 0;
  int duplicatesSeen = 0;
  std::vector<Frame> other;  // non-TDT messages seen meanwhile
};

inline Bytes tdtFromClient(uint16_t port, uint16_t block, bool data, bool final, std::string_view payload,
                           uint32_t dst = tdt::kDefaultPopAddr) {
  tdt::Packet p;
  p.src = tdt::kClientAddr;
  p.dst = dst;
  p.srcPort = port;
  p.dstPort = tdt::kServicePort;
  p.block = block;
  p.isData = data;
  p.isFinal = final;
  p.payload.assign(payload.begin(), payload.end());
  return tdt::encode(p);
}

inline TdtResult tdtRequest(TestClient& c, const std::string& method, const std::string& target,
                            const std::string& body, uint16_t port,
                            std::chrono::milliseconds blockWait = std::chrono::milliseconds(400), int maxTries = 8,
                            uint32_t dst = tdt::kDefaultPopAddr, const std::string& contentType = "application/binary") {
  TdtResult res;
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + formatIpv4(dst) + ":5050\r\n";
  if (method == "POST") text += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Accept: */*\r\n\r\n" + body;
  std::string received;
  uint16_t expected = 0;
  bool answering = false;
  auto handle = [&](const Frame& f) -> bool {  // true when done
    auto p = tdt::parse(f.payload);
    if (f.type != 254 || !p || p->dstPort != port) {
      res.other.push_back(f);
      return false;
    }
    if (!p->isData) return false;  // acknowledgements are checked by the caller
    answering = true;
    if (p->block == expected) {
      received.append(p->payload.begin(), p->payload.end());
      expected = static_cast<uint16_t>(p->block + 1);
      c.send(254, tdtFromClient(port, expected, false, false, "", dst));
      if (p->isFinal) {
        res.response = parseResponse(received);
        return true;
      }
    } else if (static_cast<uint16_t>(p->block + 1) == expected) {
      ++res.duplicatesSeen;
      c.send(254, tdtFromClient(port, expected, false, false, "", dst));
    }
    return false;
  };
  // upload
  size_t off = 0;
  uint16_t block = 0;
  while (!answering) {
    size_t len = std::min<size_t>(767, text.size() - off);
    bool final = off + len == text.size();
    Bytes pkt = tdtFromClient(port, block, true, final, std::string_view(text).substr(off, len), dst);
    bool acked = false;
    for (int t = 0; t < maxTries && !acked && !answering; ++t) {
      if (t > 0) ++res.resends;
      c.send(254, pkt);
      auto end = std::chrono::steady_clock::now() + blockWait;
      while (!acked && !answering) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto f = c.receive(left);
        if (!f) break;
        auto p = tdt::parse(f->payload);
        if (f->type == 254 && p && !p->isData && p->dstPort == port && p->block == block + 1) {
          acked = true;
          break;
        }
        if (handle(*f)) return res;
      }
    }
    if (!acked && !answering) return res;
    if (final) break;
    off += len;
    ++block;
  }
  // download
  for (int t = 0; t < maxTries * 4; ++t) {
    auto f = c.receive(blockWait * 4);
    if (!f) {
      if (expected > 0) c.send(254, tdtFromClient(port, expected, false, false, "", dst));
      continue;
    }
    if (handle(*f)) return res;
  }
  return res;
}

}  // namespace zavo::servicesim::testing
