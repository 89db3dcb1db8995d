#include <tunnel_commands/envelope.hpp>
#include <tunnel_commands/wire.hpp>

#include "log.hpp"

#include <cstring>

namespace zavo::zavolib::commands {

std::chrono::system_clock::time_point SystemClock::wallNow() const {
  return std::chrono::system_clock::now();
}
std::chrono::steady_clock::time_point SystemClock::steadyNow() const {
  return std::chrono::steady_clock::now();
}
SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

uint32_t correlationIdAt(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Floor division so that a clock before the epoch still gives 0..63,999,999.
  int64_t secs = us / 1'000'000;
  int64_t micros = us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    secs -= 1;
  }
  int64_t mod = secs % 64;
  if (mod < 0) mod += 64;
  return static_cast<uint32_t>(mod * 1'000'000 + micros);
}

Prepared prepareCommand(uint32_t commandId, bool isResponse,
                        std::optional<std::span<const uint8_t>> payload, uint32_t correlationId,
                        std::span<uint8_t> out) {
  Proto__DtlsCmdV2__Command cmd;
  proto__dtls_cmd_v2__command__init(&cmd);
  cmd.command_id = static_cast<Proto__DtlsCmdV2__Command__Id>(commandId);
  cmd.command_type = isResponse ? PROTO__DTLS_CMD_V2__COMMAND__TYPE__response
                                : PROTO__DTLS_CMD_V2__COMMAND__TYPE__request;
  cmd.correlation_id = correlationId;
  if (payload) {
    cmd.has_command_payload = 1;
    cmd.command_payload.data = const_cast<uint8_t*>(payload->data());
    cmd.command_payload.len = payload->size();
  }
  const std::size_t packed = proto__dtls_cmd_v2__command__get_packed_size(&cmd);
  if (packed + kTunnelHeaderSize > out.size() || packed > kMaxTunnelPayload) {
    TC_ERROR("buffer size not enough for tunnel command");
    return {Result::ERR_BUFFER_SPACE, 0};
  }
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(kTunnelCommandType & 0xff);
  p[1] = static_cast<uint8_t>(kTunnelCommandType >> 8);
  p[2] = 0;
  p[3] = 0;
  const auto len = static_cast<uint32_t>(packed);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  if (proto__dtls_cmd_v2__command__pack(&cmd, p + kTunnelHeaderSize) != packed) {
    TC_ERROR("error packing tunnel command protobuf");
    return {Result::ERR_UNKNOWN, 0};
  }
  TC_DEBUG("prepared tun cmd {} v2 ({}, corr_id={})", isResponse ? "response" : "request",
           commandIdName(static_cast<int>(commandId)), correlationId);
  TC_TRACE("request packed size={}", payload ? payload->size() : 0);
  TC_TRACE("command packed size={}", packed);
  return {Result::ERR_OK, packed + kTunnelHeaderSize};
}

std::optional<OutgoingRequest> prepareRequest(uint32_t commandId, std::span<const uint8_t> payload,
                                              const Clock& clock) {
  OutgoingRequest req;
  req.commandId = commandId;
  req.correlationId = correlationIdAt(clock.wallNow());
  req.message.resize(kRequestBufferSize);
  const Prepared p = prepareCommand(commandId, false, payload, req.correlationId, req.message);
  if (p.result != Result::ERR_OK) return std::nullopt;
  req.message.resize(p.size);
  return req;
}

std::optional<OutgoingRequest> prepareInactivityTimeout(uint32_t seconds, const Clock& clock) {
  Proto__DtlsCmdV2__SetInactivityTimeoutReq msg;
  proto__dtls_cmd_v2__set_inactivity_timeout_req__init(&msg);
  msg.has_timeout = 1;
  msg.timeout = seconds;
  std::vector<uint8_t> packed;
  if (!packMessage(&msg.base, packed)) {
    TC_ERROR("error packing set inactivity timeout request protobuf");
    return std::nullopt;
  }
  return prepareRequest(PROTO__DTLS_CMD_V2__COMMAND__ID__set_inactivity_timeout, packed, clock);
}

std::optional<TunnelHeader> readTunnelHeader(std::span<const uint8_t> m) {
  if (m.size() < kTunnelHeaderSize) return std::nullopt;
  TunnelHeader h;
  h.type = static_cast<uint16_t>(m[0] | (m[1] << 8));
  h.sequence = static_cast<uint16_t>(m[2] | (m[3] << 8));
  h.length = static_cast<uint32_t>(m[4]) | (static_cast<uint32_t>(m[5]) << 8) |
             (static_cast<uint32_t>(m[6]) << 16) | (static_cast<uint32_t>(m[7]) << 24);
  if (h.length > kMaxTunnelPayload || h.length != m.size() - kTunnelHeaderSize) return std::nullopt;
  return h;
}

}  // namespace zavo::zavolib::commands
