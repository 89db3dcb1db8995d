#include <tunnel_commands/dispatcher.hpp>
#include <tunnel_commands/wire.hpp>

#include "log.hpp"

namespace zavo::zavolib::commands {

namespace {

constexpr uint32_t kEcho = PROTO__DTLS_CMD_V2__COMMAND__ID__echo;
constexpr uint32_t kReconnect = PROTO__DTLS_CMD_V2__COMMAND__ID__reconnect;
constexpr uint32_t kKeepalive = PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive;
constexpr uint32_t kGetInfo = PROTO__DTLS_CMD_V2__COMMAND__ID__get_info;
constexpr uint32_t kSetInactivity = PROTO__DTLS_CMD_V2__COMMAND__ID__set_inactivity_timeout;
constexpr uint32_t kPmtud = PROTO__DTLS_CMD_V2__COMMAND__ID__pmtud_test;
constexpr uint32_t kDisconnect = PROTO__DTLS_CMD_V2__COMMAND__ID__disconnect;
constexpr uint32_t kReportStability = PROTO__DTLS_CMD_V2__COMMAND__ID__report_stability_level;
constexpr uint32_t kConfigurationUpdate = PROTO__DTLS_CMD_V2__COMMAND__ID__configuration_update;
constexpr uint32_t kBypassReport = PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass;

struct PayloadKind {
  const ProtobufCMessageDescriptor* descriptor;
  const char* shortName;
};

PayloadKind requestPayload(uint32_t id) {
  switch (id) {
    case kEcho: return {&proto__dtls_cmd_v2__echo_req__descriptor, "EchoReq"};
    case kReconnect: return {&proto__dtls_cmd_v2__reconnect_req__descriptor, "ReconnectReq"};
    case kPmtud: return {&proto__dtls_cmd_v2__pmtud_test_req__descriptor, "PmtudTestReq"};
    case kDisconnect: return {&proto__dtls_cmd_v2__disconnect_req__descriptor, "DisconnectReq"};
    case kConfigurationUpdate:
      return {&proto__dtls_cmd_v2__configuration_update_req__descriptor, "ConfigurationUpdateReq"};
    default: return {nullptr, nullptr};
  }
}

uint64_t steadyMicros(const Clock& clock) {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(clock.steadyNow().time_since_epoch()).count());
}

}  // namespace

CommandDispatcher::CommandDispatcher(CommandHost& host, const Clock& clock)
    : host_(host), clock_(clock), pending_(clock) {}

HandleResult CommandDispatcher::handle(std::span<const uint8_t> bytes, const RxTiming* timing) {
  HandleResult r;
  Unpacked<Proto__DtlsCmdV2__Command> cmd;
  if (bytes.size() <= kMaxTunnelPayload)
    cmd = unpackAs<Proto__DtlsCmdV2__Command>(proto__dtls_cmd_v2__command__descriptor, bytes);
  if (!cmd) {
    TC_ERROR("cannot allocate memory for protobuf command");
    r.result = Result::ERR_MEM;
  } else {
    TC_DEBUG("handling tunnel command v2 ({} {} corr_id={})", commandIdName(enumValue(cmd->command_id)),
             commandTypeName(enumValue(cmd->command_type)), static_cast<int32_t>(cmd->correlation_id));
    switch (enumValue(cmd->command_type)) {
      case PROTO__DTLS_CMD_V2__COMMAND__TYPE__request: r = handleRequest(*cmd, timing); break;
      case PROTO__DTLS_CMD_V2__COMMAND__TYPE__response: r = handleResponse(*cmd); break;
      default:
        TC_ERROR("error in tunnel command v2 type {}", enumValue(cmd->command_type));
        r.result = Result::ERR_TYPE;
    }
  }
  // The command is dropped; the session goes on.
  if (r.result != Result::ERR_OK && r.result != Result::ERR_NOT_SUPPORTED)
    TC_WARN("error handling tunnel command v2: {}", resultName(r.result));
  if (r.outcome && r.outcome->action == SessionAction::endSession)
    TC_WARN("result from handling command v2 is {}", resultName(r.outcome->code));
  return r;
}

HandleResult CommandDispatcher::handleRequest(const Proto__DtlsCmdV2__Command& cmd, const RxTiming* timing) {
  HandleResult r;
  const auto id = static_cast<uint32_t>(enumValue(cmd.command_id));
  const PayloadKind kind = requestPayload(id);
  if (!kind.descriptor) {
    if (id == kReportStability || id > kConfigurationUpdate) {
      ++counters_.unknownTunCmdV2;
      TC_ERROR("unknown tunnel command v2 id {}", enumValue(cmd.command_id));
      r.result = Result::ERR_TYPE;
    } else {
      // Edgelet-only and retired commands (system_cmd, upgrade, set_password
      // among them) are never carried out by this client.
      TC_DEBUG("unsupported tunnel command v2 request {}", commandIdName(enumValue(cmd.command_id)));
      ++counters_.unsupportedTunCmdV2;
      r.result = Result::ERR_NOT_SUPPORTED;
    }
    return r;
  }
  if (!cmd.has_command_payload) {
    TC_WARN("command {} arrived without payload", kind.shortName);
    r.result = Result::ERR_ARG;
    return r;
  }
  Unpacked<ProtobufCMessage> msg(
      protobuf_c_message_unpack(kind.descriptor, nullptr, cmd.command_payload.len, cmd.command_payload.data));
  if (!msg) {
    TC_ERROR("cant allocate request!");
    r.result = Result::ERR_MEM;
    return r;
  }
  switch (id) {
    case kEcho:
      answerEcho(*reinterpret_cast<Proto__DtlsCmdV2__EchoReq*>(msg.get()), cmd.correlation_id, timing);
      break;
    case kPmtud:
      answerPmtud(*reinterpret_cast<Proto__DtlsCmdV2__PmtudTestReq*>(msg.get()), cmd.correlation_id);
      break;
    case kReconnect: {
      TC_INFO("handling reconnect request from POP");
      host_.reportStep("ServerCommand", "handle_tun_cmd_v2_reconnect_req", "reconnect requested by pop", 0);
      host_.forgetCurrentPop();
      r.outcome = SessionOutcome{Result::ERR_RECONNECT_RECEIVED, SessionAction::endSession, {}};
      break;
    }
    case kDisconnect: {
      const DisconnectDetails d = readDisconnect(*reinterpret_cast<Proto__DtlsCmdV2__DisconnectReq*>(msg.get()));
      SessionOutcome out = disconnectOutcomeForCommand(d);
      if (d.reason && disconnectReasonIsReported(*d.reason)) {
        std::string name =
            enumName(proto__dtls_cmd_v2__disconnect_reason__descriptor, static_cast<int>(*d.reason));
        host_.reportStep("ServerCommand", "handle_tun_cmd_v2_disconnect_req",
                         "disconnect_reason=" + name.substr(0, 128), toPositiveCode(out.code));
      }
      r.outcome = std::move(out);
      break;
    }
    case kConfigurationUpdate:
      host_.receivedConfiguration(readConfigurationUpdate(
          *reinterpret_cast<Proto__DtlsCmdV2__ConfigurationUpdateReq*>(msg.get()), host_.deviceOsType()));
      break;
    default: break;
  }
  return r;
}

HandleResult CommandDispatcher::handleResponse(const Proto__DtlsCmdV2__Command& cmd) {
  HandleResult r;
  const auto id = static_cast<uint32_t>(enumValue(cmd.command_id));
  if (id == kEcho || id == kGetInfo) {
    const bool echo = id == kEcho;
    if (!cmd.has_command_payload) {
      TC_WARN("command {} arrived without payload", echo ? "EchoResp" : "GetInfoResp");
      r.result = Result::ERR_ARG;
      return r;
    }
    Unpacked<ProtobufCMessage> msg(protobuf_c_message_unpack(
        echo ? &proto__dtls_cmd_v2__echo_resp__descriptor : &proto__dtls_cmd_v2__get_info_resp__descriptor,
        nullptr, cmd.command_payload.len, cmd.command_payload.data));
    if (!msg) {
      TC_ERROR("cant allocate request!");
      r.result = Result::ERR_MEM;
      return r;
    }
    pending_.dispatchResponse(id, cmd.correlation_id, msg.get());
    return r;
  }
  // Responses without a message: keepalive, and the requests this client
  // itself sends (set_inactivity_timeout, report_never_off_bypass).
  if (id == kKeepalive || id == kSetInactivity || id == kBypassReport) {
    if (cmd.has_command_payload) TC_WARN("command (no desc) arrived with unexpected payload");
    pending_.dispatchResponse(id, cmd.correlation_id, nullptr);
    return r;
  }
  if (id > kDisconnect) {
    ++counters_.unknownTunCmdV2;
    TC_ERROR("unknown tunnel command v2 id {}", enumValue(cmd.command_id));
    r.result = Result::ERR_TYPE;
    return r;
  }
  TC_WARN("unsupported tunnel command v2 response {}", commandIdName(enumValue(cmd.command_id)));
  ++counters_.unsupportedTunCmdV2;
  r.result = Result::ERR_NOT_SUPPORTED;
  return r;
}

void CommandDispatcher::answerEcho(const Proto__DtlsCmdV2__EchoReq& req, uint32_t correlationId,
                                   const RxTiming* timing) {
  const std::size_t size = req.has_payload ? req.payload.len : 0;
  if (timing) {
    uint64_t delayOs = 0, delayDec = 0;
    if (timing->osTimeUs != 0 && timing->decodeTimeUs >= timing->osTimeUs) {
      delayOs = timing->decodeTimeUs - timing->osTimeUs;
      maxDelayOs_ = std::max(maxDelayOs_, delayOs);
    }
    const uint64_t now = steadyMicros(clock_);
    if (timing->decodeTimeUs != 0 && now >= timing->decodeTimeUs) {
      delayDec = now - timing->decodeTimeUs;
      maxDelayDecode_ = std::max(maxDelayDecode_, delayDec);
    }
    TC_DEBUG("handling echo request (payload size={}, RX delayOS {} , RX delayDec {})", size, delayOs, delayDec);
  } else {
    TC_DEBUG("handling echo request (payload size={})", size);
  }
  Proto__DtlsCmdV2__EchoResp resp;
  proto__dtls_cmd_v2__echo_resp__init(&resp);
  resp.has_payload = 1;  // present even when the request had none
  resp.payload = req.has_payload ? req.payload : ProtobufCBinaryData{0, nullptr};
  std::vector<uint8_t> packed;
  if (!packMessage(&resp.base, packed)) {
    TC_ERROR("error packing echo response protobuf");
    return;
  }
  sendResponse(kEcho, correlationId, packed);
}

void CommandDispatcher::answerPmtud(const Proto__DtlsCmdV2__PmtudTestReq& req, uint32_t correlationId) {
  TC_DEBUG("handling pmtud request: mtu={}", req.has_mtu ? req.mtu : 0);
  if (!req.has_mtu || !req.has_garbage) {
    TC_ERROR("invalid pmtud request format, fields are missing");
    return;
  }
  Proto__DtlsCmdV2__PmtudTestResp resp;
  proto__dtls_cmd_v2__pmtud_test_resp__init(&resp);
  resp.has_mtu = 1;
  resp.mtu = req.mtu;
  std::vector<uint8_t> packed;
  if (!packMessage(&resp.base, packed)) {
    TC_ERROR("error packing pmtud response protobuf");
    return;
  }
  sendResponse(kPmtud, correlationId, packed);
}

void CommandDispatcher::sendResponse(uint32_t commandId, uint32_t correlationId,
                                     std::span<const uint8_t> payload) {
  uint8_t buffer[kResponseBufferSize];
  const Prepared p = prepareCommand(commandId, true, payload, correlationId, buffer);
  if (p.result != Result::ERR_OK) return;  // logged; nothing is sent
  const Result w = host_.writeToTunnel(std::span<const uint8_t>(buffer, p.size));
  if (w != Result::ERR_OK)
    TC_ERROR("writing {} response to the tunnel failed: {}", commandIdName(static_cast<int>(commandId)),
             resultName(w));
}

Result CommandDispatcher::sendRequest(const OutgoingRequest& request, uint32_t timeoutSec,
                                      ResponseCallback callback, uint16_t extraWaitSec) {
  const Result w = host_.writeToTunnel(request.message);
  if (w != Result::ERR_OK) {
    TC_ERROR("writing {} request to the tunnel failed: {}", commandIdName(static_cast<int>(request.commandId)),
             resultName(w));
    return w;
  }
  pending_.add(request.commandId, request.correlationId, timeoutSec, std::move(callback), extraWaitSec);
  return Result::ERR_OK;
}

}  // namespace zavo::zavolib::commands
