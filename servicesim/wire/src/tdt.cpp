#include <zavo/servicesim/tdt.hpp>

#include <stdexcept>

namespace zavo::servicesim::tdt {

uint16_t internetChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < len; i += 2) sum += getBe16(data + i);
  if (i < len) sum += static_cast<uint32_t>(data[i]) << 8;
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum);
}

Bytes encode(const Packet& p) {
  if (p.payload.size() > kMaxBlockPayload) throw std::invalid_argument("TDT block payload over 767 bytes");
  const size_t total = kHeaderBytes + p.payload.size();
  Bytes out(total, 0);
  uint8_t* b = out.data();
  b[0] = 0x45;
  b[1] = 0;
  putBe16(b + 2, static_cast<uint16_t>(total));
  putBe16(b + 4, 1);
  putBe16(b + 6, 0x4000);
  b[8] = 255;
  b[9] = 17;
  putBe32(b + 12, p.src);
  putBe32(b + 16, p.dst);
  putBe16(b + 10, internetChecksum(b, 20));
  putBe16(b + 20, p.srcPort);
  putBe16(b + 22, p.dstPort);
  putBe16(b + 24, static_cast<uint16_t>(total - 20));
  putBe16(b + 26, 0);
  b[28] = p.version;
  b[29] = p.isFinal ? 1 : 0;
  putLe16(b + 30, p.block);
  b[32] = p.isData ? 1 : 0;
  std::copy(p.payload.begin(), p.payload.end(), b + kHeaderBytes);
  return out;
}

std::optional<Packet> parse(std::span<const uint8_t> ip, ParseError* err) {
  auto fail = [&](ParseError e) -> std::optional<Packet> {
    if (err) *err = e;
    return std::nullopt;
  };
  if (ip.size() < kHeaderBytes) return fail(ParseError::TooShort);
  const uint8_t* b = ip.data();
  if (b[0] != 0x45) return fail(ParseError::NotIpv4);
  if (b[9] != 17) return fail(ParseError::NotUdp);
  uint16_t total = getBe16(b + 2);
  uint16_t udpLen = getBe16(b + 24);
  if (total > ip.size() || total < kHeaderBytes || udpLen != total - 20 ||
      total - kHeaderBytes > kMaxBlockPayload)
    return fail(ParseError::BadLength);
  if (internetChecksum(b, 20) != 0) return fail(ParseError::BadChecksum);
  Packet p;
  p.src = getBe32(b + 12);
  p.dst = getBe32(b + 16);
  p.srcPort = getBe16(b + 20);
  p.dstPort = getBe16(b + 22);
  p.version = b[28];
  p.isFinal = b[29] != 0;
  p.block = getLe16(b + 30);
  p.isData = b[32] != 0;
  p.payload.assign(b + kHeaderBytes, b + kHeaderBytes + (udpLen - 13));
  if (err) *err = ParseError::None;
  return p;
}

bool isTdtPacket(std::span<const uint8_t> ip) {
  if (ip.size() <= 27) return false;
  const uint8_t* b = ip.data();
  if ((b[0] >> 4) != 4 || b[9] != 17) return false;
  if (getBe32(b + 12) != kClientAddr) return false;
  size_t ihl = (b[0] & 15) * 4u;
  if (ip.size() < ihl + 8) return false;
  return getBe16(b + ihl) == kServicePort || getBe16(b + ihl + 2) == kServicePort;
}

}  // namespace zavo::servicesim::tdt
