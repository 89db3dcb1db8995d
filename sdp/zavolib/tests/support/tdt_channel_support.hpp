// Test support for code that talks over the block transport: a secure channel
// that records every tunnel message it is asked to send, and a block as the
// PoP would send it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel/tdt.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

// Never reads anything; keeps each sent message without its tunnel header.
class RecordingChannel final : public ZavoSslBase {
 public:
  std::vector<std::vector<uint8_t>> sent;
  const char* sslClientName() const override { return "recorder"; }
  int initClient(ssl_transport_layer) override { return 0; }
  int setupSocket(ssl_transport_layer, const sockaddr_storage&, uint16_t, context*) override { return 0; }
  void closeClient() override {}
  int write(const void* d, int len, int* wire, int* e) override {
    const auto* p = static_cast<const uint8_t*>(d);
    sent.emplace_back(p + TUNNEL_HEADER_SIZE, p + len);
    *wire = len;
    *e = 0;
    return len;
  }
  int read(void*, int, int*, int* e, ReadTimingInfo*) override {
    *e = READ_ERR_NO_DATA;
    return -1;
  }
  int handshake(const sockaddr_storage&, int, const ICancellation*) override { return 0; }
  int isTcp() const override { return 0; }
  int getSocket() const override { return 3; }
  void setSocket(int) override {}
  int waitForSocketDataAvailable(int) override { return 0; }
  void logSocketEndpoints() override {}
  BIO* createBioForUdp(int) override { return nullptr; }
  BIO* createBioForTcp(int) override { return nullptr; }
};

// One block from the PoP side (the transport's server address and `sport` to
// the client address and `dport`), IPv4 and UDP headers included.
inline std::vector<uint8_t> blockFromPop(uint16_t sport, uint16_t dport, uint16_t number, bool data, bool final,
                                         const std::string& payload = {}) {
  std::vector<uint8_t> p(33 + payload.size(), 0);
  const size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 255;
  p[9] = 17;
  std::memcpy(&p[12], &kTdtDefaultServer, 4);
  std::memcpy(&p[16], &kTdtClientAddress, 4);
  p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
  p[24] = static_cast<uint8_t>((total - 20) >> 8), p[25] = static_cast<uint8_t>(total - 20);
  p[28] = 1;
  p[29] = final;
  std::memcpy(&p[30], &number, 2);
  p[32] = data;
  std::memcpy(p.data() + 33, payload.data(), payload.size());
  return p;
}

}  // namespace zavo::zavolib
