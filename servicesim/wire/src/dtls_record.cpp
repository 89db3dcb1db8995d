#include <zavo/servicesim/dtls_record.hpp>

#include <cstring>

namespace zavo::servicesim::dtls {

std::optional<RecordHeader> parseRecordHeader(std::span<const uint8_t> d) {
  if (d.size() < kRecordHeaderSize) return std::nullopt;
  RecordHeader h;
  h.contentType = d[0];
  h.version = getBe16(&d[1]);
  h.epoch = getBe16(&d[3]);
  h.sequence = 0;
  for (int i = 0; i < 6; ++i) h.sequence = (h.sequence << 8) | d[5 + i];
  h.length = getBe16(&d[11]);
  return h;
}

bool looksLikeDtls(std::span<const uint8_t> d) {
  return d.size() >= kRecordHeaderSize && d[0] >= 20 && d[0] <= 25 && d[1] == 0xFE;
}

bool isClientHello(std::span<const uint8_t> d) {
  auto h = parseRecordHeader(d);
  return h && h->contentType == 22 && h->epoch == 0 && d.size() > kRecordHeaderSize && d[13] == 1;
}

Bytes makeResetRecord() {
  Bytes r(kRecordHeaderSize + 2, 0);
  r[0] = 21;
  putBe16(&r[1], 0xFEFD);
  // epoch 0; sequence 65290 in the low bytes of the 48-bit field
  r[9] = 0xFF;
  r[10] = 0x0A;
  putBe16(&r[11], 2);
  r[13] = 2;  // fatal
  r[14] = 0;  // close_notify
  return r;
}

std::optional<uint8_t> probeWantedWorker(std::span<const uint8_t> d) {
  // The probe is exactly 78 bytes with an empty cookie, one PSK suite and the
  // 0xFEFD extension.
  if (d.size() != 78 || !isClientHello(d)) return std::nullopt;
  if (d[60] != 0 || getBe16(&d[61]) != 4 || getBe16(&d[63]) != 0x00A8 || getBe16(&d[71]) != 0xFEFD)
    return std::nullopt;
  return d[77];
}

Bytes makeCookie(const uint8_t mac16[16], const CookieInfo& info) {
  Bytes c(24);
  std::memcpy(c.data(), mac16, 16);
  putLe16(&c[16], info.worker);
  putBe32(&c[18], info.clientAddr);
  putLe16(&c[22], info.load);
  return c;
}

std::optional<CookieInfo> readCookie(std::span<const uint8_t> c) {
  if (c.size() != 24) return std::nullopt;
  CookieInfo i;
  i.worker = getLe16(&c[16]);
  i.clientAddr = getBe32(&c[18]);
  i.load = getLe16(&c[22]);
  return i;
}

}  // namespace zavo::servicesim::dtls
