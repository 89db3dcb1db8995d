#pragma once
// Plain DTLS record helpers for the UDP front: telling DTLS records from DNS
// queries, the unauthenticated reset record, and the 24-byte cookie of the
// HelloVerifyRequest that names the worker and its load.
#include <cstdint>
#include <optional>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim::dtls {

struct RecordHeader {
  uint8_t contentType = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t sequence = 0;  // 48 bits
  uint16_t length = 0;
};

constexpr size_t kRecordHeaderSize = 13;
constexpr uint64_t kResetSequence = 65290;  // 0xFF0A

std::optional<RecordHeader> parseRecordHeader(std::span<const uint8_t> d);

// A datagram that starts like a DTLS record (content type 20..25 and a DTLS
// version byte 0xFE). Everything else arriving on the UDP front is treated
// as a DNS query.
bool looksLikeDtls(std::span<const uint8_t> d);

// Whether the datagram is a ClientHello in epoch 0 (a new handshake).
bool isClientHello(std::span<const uint8_t> d);

// The reset the PoP sends outside the session: an alert record (21), DTLS 1.2,
// epoch 0, sequence 65290, carrying a fatal close alert.
Bytes makeResetRecord();

// Worker probe: a bare ClientHello whose byte 76 is the probe marker and 77
// the wanted worker. Returns the wanted worker when it is one.
std::optional<uint8_t> probeWantedWorker(std::span<const uint8_t> d);

// Cookie: 16 opaque bytes (a MAC over the peer), worker id (u16 LE), the
// client's IPv4 address as four octets, load (u16 LE).
struct CookieInfo {
  uint16_t worker = 0;
  uint32_t clientAddr = 0;  // host order
  uint16_t load = 0;
};
Bytes makeCookie(const uint8_t mac16[16], const CookieInfo& info);
std::optional<CookieInfo> readCookie(std::span<const uint8_t> cookie);

}  // namespace zavo::servicesim::dtls
