#pragma once
// The block transport (TDT) wire format: synthetic IPv4/UDP packets between
// link-local addresses carrying a 5-byte block header and a slice of an
// HTTP/1.1 text. IPv4 and UDP fields are big-endian; the block number is
// little-endian.
#include <cstdint>
#include <optional>
#include <string>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim::tdt {

constexpr uint32_t kClientAddr = 0xA9FE0103;     // 169.254.1.3, the library's side
constexpr uint32_t kDefaultPopAddr = 0xA9FEFEFD; // 169.254.254.253
constexpr uint16_t kServicePort = 5050;
constexpr size_t kMaxBlockPayload = 767;
constexpr size_t kHeaderBytes = 33;  // IPv4 20 + UDP 8 + block header 5
constexpr size_t kMaxMessage = 262143;

struct Packet {
  uint32_t src = 0;  // host order
  uint32_t dst = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint8_t version = 1;
  bool isFinal = false;
  uint16_t block = 0;
  bool isData = true;
  Bytes payload;  // at most 767 bytes
};

// Internet checksum (RFC 1071) over the bytes as 16-bit big-endian words.
uint16_t internetChecksum(const uint8_t* data, size_t len);

// The IPv4 packet with the fixed header values (0x45, TOS 0, id 1, DF, TTL
// 255, UDP, header checksum, UDP checksum 0). Throws std::invalid_argument
// for a payload over 767 bytes.
Bytes encode(const Packet& p);

enum class ParseError { None, TooShort, NotIpv4, NotUdp, BadLength, BadChecksum };

// Reads a TDT packet; the data length is the UDP length minus 13. A header
// checksum that does not verify is refused.
std::optional<Packet> parse(std::span<const uint8_t> ip, ParseError* err = nullptr);

// Whether an IPv4 packet from the client belongs to the block transport:
// UDP, more than 27 bytes, sourced from 169.254.1.3, from or to port 5050
// (requests may go to any PoP-side address, such as the authentication server).
bool isTdtPacket(std::span<const uint8_t> ip);

}  // namespace zavo::servicesim::tdt
