// Receipt of tunnel commands: the receipt table, the answers to echo and
// pmtud_test, reconnect, and the matching of responses to pending requests.

#include "test_support.hpp"

#include <gtest/gtest.h>

#include "dtls_cmd_v2.pb.h"

namespace zavo::zavolib::commands::test {
namespace {

enum class Payload { none, valid, garbage };

// A well-formed inner message for each id the client handles.
std::vector<uint8_t> validPayload(int id, int type) {
  using namespace proto::dtls_cmd_v2;
  std::string s;
  if (type == 1) {
    if (id == 0) { EchoResp m; m.set_payload("x"); s = m.SerializeAsString(); }
    if (id == 12) { GetInfoResp m; m.set_pop_name("pop"); s = m.SerializeAsString(); }
  } else {
    switch (id) {
      case 0: { EchoReq m; m.set_payload("ping"); s = m.SerializeAsString(); break; }
      case 9: { ReconnectReq m; m.set_domain("d"); s = m.SerializeAsString(); break; }
      case 15: { PmtudTestReq m; m.set_mtu(1400); m.set_garbage(std::string(16, 'g')); s = m.SerializeAsString(); break; }
      case 22: { DisconnectReq m; m.set_reason(proto::dtls_cmd_v2::MFA_DEVICE_REVOKED); s = m.SerializeAsString(); break; }
      case 24: { ConfigurationUpdateReq m; m.set_never_off_enabled_linux(true); s = m.SerializeAsString(); break; }
    }
  }
  if (s.empty()) s = "\x08\x01";  // any small message
  return {s.begin(), s.end()};
}

struct Row {
  const char* name;
  int id;
  int type;
  Payload payload;
  Result result;
  int unknownDelta;
  int unsupportedDelta;
  const char* level;  // "" for no particular line
  const char* log;
  bool answered;
};

// The receipt table. Responses 13 and 25 answer requests this client sends;
// they are matched, not counted as errors.
const Row kRows[] = {
    {"EchoRequest", 0, 0, Payload::valid, Result::ERR_OK, 0, 0, "debug", "handling tunnel command v2 (echo request corr_id=77)", true},
    {"ReconnectRequest", 9, 0, Payload::valid, Result::ERR_OK, 0, 0, "info", "handling reconnect request from POP", false},
    {"PmtudRequest", 15, 0, Payload::valid, Result::ERR_OK, 0, 0, "debug", "handling pmtud request: mtu=1400", true},
    {"DisconnectRequest", 22, 0, Payload::valid, Result::ERR_OK, 0, 0, "info", "handling disconnect request reason=MFA_DEVICE_REVOKED", false},
    {"ConfigurationUpdateRequest", 24, 0, Payload::valid, Result::ERR_OK, 0, 0, "", "", false},
    {"EchoRequestWithoutPayload", 0, 0, Payload::none, Result::ERR_ARG, 0, 0, "warning", "command EchoReq arrived without payload", false},
    {"ReconnectRequestWithoutPayload", 9, 0, Payload::none, Result::ERR_ARG, 0, 0, "warning", "command ReconnectReq arrived without payload", false},
    {"PmtudRequestWithoutPayload", 15, 0, Payload::none, Result::ERR_ARG, 0, 0, "warning", "command PmtudTestReq arrived without payload", false},
    {"DisconnectRequestWithoutPayload", 22, 0, Payload::none, Result::ERR_ARG, 0, 0, "warning", "command DisconnectReq arrived without payload", false},
    {"ConfigurationUpdateWithoutPayload", 24, 0, Payload::none, Result::ERR_ARG, 0, 0, "warning", "command ConfigurationUpdateReq arrived without payload", false},
    {"EchoRequestBadPayload", 0, 0, Payload::garbage, Result::ERR_MEM, 0, 0, "error", "cant allocate request!", false},
    {"DisconnectRequestBadPayload", 22, 0, Payload::garbage, Result::ERR_MEM, 0, 0, "error", "cant allocate request!", false},
    {"GetUptimeRequest", 1, 0, Payload::none, Result::ERR_NOT_SUPPORTED, 0, 1, "debug", "unsupported tunnel command v2 request get_uptime", false},
    {"SystemCmdRequest", 4, 0, Payload::valid, Result::ERR_NOT_SUPPORTED, 0, 1, "debug", "unsupported tunnel command v2 request system_cmd", false},
    {"UpgradeRequest", 5, 0, Payload::valid, Result::ERR_NOT_SUPPORTED, 0, 1, "debug", "unsupported tunnel command v2 request upgrade", false},
    {"RegisterVpnClientRequest", 20, 0, Payload::valid, Result::ERR_NOT_SUPPORTED, 0, 1, "debug", "unsupported tunnel command v2 request register_vpn_client", false},
    {"MfaPinRequest", 21, 0, Payload::valid, Result::ERR_NOT_SUPPORTED, 0, 1, "debug", "unsupported tunnel command v2 request handle_mfa_pin_code", false},
    {"StabilityLevelRequest", 23, 0, Payload::valid, Result::ERR_TYPE, 1, 0, "error", "unknown tunnel command v2 id 23", false},
    {"SetPasswordRequest", 29, 0, Payload::valid, Result::ERR_TYPE, 1, 0, "error", "unknown tunnel command v2 id 29", false},
    {"RequestIdWithoutName", 77, 0, Payload::none, Result::ERR_TYPE, 1, 0, "error", "unknown tunnel command v2 id 77", false},
    {"EchoResponse", 0, 1, Payload::valid, Result::ERR_OK, 0, 0, "error", "no matching pending tun command with correlation id 77", false},
    {"GetInfoResponse", 12, 1, Payload::valid, Result::ERR_OK, 0, 0, "error", "no matching pending tun command with correlation id 77", false},
    {"EchoResponseWithoutPayload", 0, 1, Payload::none, Result::ERR_ARG, 0, 0, "warning", "command EchoResp arrived without payload", false},
    {"GetInfoResponseBadPayload", 12, 1, Payload::garbage, Result::ERR_MEM, 0, 0, "error", "cant allocate request!", false},
    {"KeepaliveResponseWithPayload", 11, 1, Payload::valid, Result::ERR_OK, 0, 0, "warning", "command (no desc) arrived with unexpected payload", false},
    {"ReconnectResponse", 9, 1, Payload::none, Result::ERR_NOT_SUPPORTED, 0, 1, "warning", "unsupported tunnel command v2 response reconnect", false},
    {"DisconnectResponse", 22, 1, Payload::none, Result::ERR_NOT_SUPPORTED, 0, 1, "warning", "unsupported tunnel command v2 response disconnect", false},
    {"InactivityTimeoutResponse", 13, 1, Payload::none, Result::ERR_OK, 0, 0, "error", "no matching pending tun command with correlation id 77", false},
    {"BypassReportResponse", 25, 1, Payload::none, Result::ERR_OK, 0, 0, "error", "no matching pending tun command with correlation id 77", false},
    {"StabilityLevelResponse", 23, 1, Payload::none, Result::ERR_TYPE, 1, 0, "error", "unknown tunnel command v2 id 23", false},
    {"ConfigurationUpdateResponse", 24, 1, Payload::none, Result::ERR_TYPE, 1, 0, "error", "unknown tunnel command v2 id 24", false},
    {"OtherType", 0, 2, Payload::valid, Result::ERR_TYPE, 0, 0, "error", "error in tunnel command v2 type 2", false},
};

class ReceiptTable : public ::testing::TestWithParam<Row> {};

TEST_P(ReceiptTable, ResultCountersLogAndAnswer) {
  const Row& row = GetParam();
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  LogCapture logs;
  std::vector<uint8_t> payload;
  if (row.payload == Payload::valid) payload = validPayload(row.id, row.type);
  if (row.payload == Payload::garbage) payload = {0xff, 0xff, 0xff};
  const auto bytes = command(row.id, row.type, 77, row.payload == Payload::none ? nullptr : &payload);

  const HandleResult r = d.handle(bytes);

  EXPECT_EQ(r.result, row.result) << resultName(r.result);
  EXPECT_EQ(d.counters().unknownTunCmdV2, static_cast<uint64_t>(row.unknownDelta));
  EXPECT_EQ(d.counters().unsupportedTunCmdV2, static_cast<uint64_t>(row.unsupportedDelta));
  if (*row.level) {
    EXPECT_TRUE(logs.has(row.level, row.log)) << logs.text();
  }
  EXPECT_EQ(host.written.size(), row.answered ? 1u : 0u);
  if (row.answered) {
    auto c = writtenCommand(host.written[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->command_id, row.id);
    EXPECT_EQ(c->command_type, PROTO__DTLS_CMD_V2__COMMAND__TYPE__response);
    EXPECT_EQ(c->correlation_id, 77u);
  }
  // A failing command is dropped and nothing ends the session.
  if (row.result != Result::ERR_OK) {
    EXPECT_FALSE(r.outcome.has_value());
    if (row.result != Result::ERR_NOT_SUPPORTED) {
      EXPECT_TRUE(logs.has("warning", std::string("error handling tunnel command v2: ") +
                                          std::string(resultName(row.result))));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ReceiptTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Receipt, EveryRefusedRequestIdIsUnsupportedOrUnknown) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  uint64_t unsupported = 0, unknown = 0;
  for (int id = 0; id <= 40; ++id) {
    if (id == 0 || id == 9 || id == 15 || id == 22 || id == 24) continue;
    const auto r = d.handle(command(id, 0, 5, nullptr));
    const bool isUnsupported = (id >= 1 && id <= 8) || (id >= 10 && id <= 14) || (id >= 16 && id <= 21);
    EXPECT_EQ(r.result, isUnsupported ? Result::ERR_NOT_SUPPORTED : Result::ERR_TYPE) << id;
    (isUnsupported ? unsupported : unknown)++;
  }
  EXPECT_EQ(d.counters().unsupportedTunCmdV2, unsupported);
  EXPECT_EQ(d.counters().unknownTunCmdV2, unknown);
  EXPECT_TRUE(host.written.empty());
}

TEST(Receipt, UndecodableCommandsAreDroppedAndTheNextOneIsHandled) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  LogCapture logs;
  // command_id and command_type but no correlation_id: not initialized.
  const std::vector<uint8_t> noCorrelation = {0x08, 0x00, 0x10, 0x00};
  EXPECT_EQ(d.handle(noCorrelation).result, Result::ERR_MEM);
  EXPECT_TRUE(logs.has("error", "cannot allocate memory for protobuf command"));
  EXPECT_EQ(d.handle(std::vector<uint8_t>{0xde, 0xad}).result, Result::ERR_MEM);
  // Larger than any tunnel payload: refused before decoding.
  std::vector<uint8_t> huge(kMaxTunnelPayload + 1, 0);
  EXPECT_EQ(d.handle(huge).result, Result::ERR_MEM);

  const auto echo = validPayload(0, 0);
  EXPECT_EQ(d.handle(command(0, 0, 9, &echo)).result, Result::ERR_OK);
  EXPECT_EQ(host.written.size(), 1u);
}

TEST(Echo, AnswersWithTheSamePayloadIdAndCorrelation) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  proto::dtls_cmd_v2::EchoReq req;
  req.set_payload(std::string("\x00\x01\x02payload", 10));
  const std::string s = req.SerializeAsString();
  const std::vector<uint8_t> p(s.begin(), s.end());
  RxTiming timing;
  timing.decodeTimeUs = static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(clock.steady.time_since_epoch()).count()) -
                        100;
  timing.osTimeUs = timing.decodeTimeUs - 200;
  EXPECT_EQ(d.handle(command(0, 0, 4242, &p), &timing).result, Result::ERR_OK);
  ASSERT_EQ(host.written.size(), 1u);
  auto c = writtenCommand(host.written[0]);
  ASSERT_TRUE(c && c->has_command_payload);
  EXPECT_EQ(c->correlation_id, 4242u);
  proto::dtls_cmd_v2::EchoResp resp;
  ASSERT_TRUE(resp.ParseFromArray(c->command_payload.data, static_cast<int>(c->command_payload.len)));
  EXPECT_EQ(resp.payload(), req.payload());
  EXPECT_EQ(d.maxEchoDelayOsUs(), 200u);
  EXPECT_EQ(d.maxEchoDelayDecodeUs(), 100u);
}

TEST(Echo, EmptyRequestGetsAnEmptyPayloadField) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  const std::vector<uint8_t> empty;
  EXPECT_EQ(d.handle(command(0, 0, 1, &empty)).result, Result::ERR_OK);
  ASSERT_EQ(host.written.size(), 1u);
  auto c = writtenCommand(host.written[0]);
  ASSERT_TRUE(c);
  proto::dtls_cmd_v2::EchoResp resp;
  ASSERT_TRUE(resp.ParseFromArray(c->command_payload.data, static_cast<int>(c->command_payload.len)));
  EXPECT_TRUE(resp.has_payload());
  EXPECT_TRUE(resp.payload().empty());
}

TEST(Echo, AnswerThatDoesNotFitIsNotSent) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  LogCapture logs;
  // Find the largest echo payload whose answer still fits the 2,000 bytes.
  std::size_t fits = 0;
  for (std::size_t n = 1950; n < 2000; ++n) {
    proto::dtls_cmd_v2::EchoReq req;
    req.set_payload(std::string(n, 'a'));
    const std::string s = req.SerializeAsString();
    const std::vector<uint8_t> p(s.begin(), s.end());
    host.written.clear();
    d.handle(command(0, 0, 1, &p));
    if (host.written.empty()) break;
    EXPECT_LE(host.written[0].size(), kResponseBufferSize);
    fits = n;
  }
  EXPECT_GT(fits, 1950u);
  EXPECT_TRUE(host.written.empty());
  EXPECT_TRUE(logs.has("error", "buffer size not enough for tunnel command"));
}

TEST(Pmtud, AnswersTheMtuAndNeedsBothFields) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  LogCapture logs;
  proto::dtls_cmd_v2::PmtudTestReq req;
  req.set_mtu(1372);
  const std::string noGarbage = req.SerializeAsString();
  std::vector<uint8_t> p(noGarbage.begin(), noGarbage.end());
  EXPECT_EQ(d.handle(command(15, 0, 3, &p)).result, Result::ERR_OK);
  EXPECT_TRUE(host.written.empty());
  EXPECT_TRUE(logs.has("error", "invalid pmtud request format, fields are missing"));

  req.set_garbage(std::string(1300, '\0'));
  const std::string full = req.SerializeAsString();
  p.assign(full.begin(), full.end());
  EXPECT_EQ(d.handle(command(15, 0, 3, &p)).result, Result::ERR_OK);
  ASSERT_EQ(host.written.size(), 1u);
  auto c = writtenCommand(host.written[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->command_id, 15);
  EXPECT_EQ(c->correlation_id, 3u);
  proto::dtls_cmd_v2::PmtudTestResp resp;
  ASSERT_TRUE(resp.ParseFromArray(c->command_payload.data, static_cast<int>(c->command_payload.len)));
  EXPECT_EQ(resp.mtu(), 1372u);
  EXPECT_LT(host.written[0].size(), 32u);  // the answer is small
}

TEST(Reconnect, ForgetsThePopAndEndsTheSessionEvenWithAnEmptyMessage) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  LogCapture logs;
  const std::vector<uint8_t> empty;
  const auto r = d.handle(command(9, 0, 1, &empty));
  EXPECT_EQ(r.result, Result::ERR_OK);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->code, Result::ERR_RECONNECT_RECEIVED);
  EXPECT_EQ(r.outcome->action, SessionAction::endSession);
  EXPECT_EQ(host.popForgotten, 1);
  ASSERT_EQ(host.steps.size(), 1u);
  EXPECT_EQ(host.steps[0].category, "ServerCommand");
  EXPECT_EQ(host.steps[0].function, "handle_tun_cmd_v2_reconnect_req");
  EXPECT_EQ(host.steps[0].text, "reconnect requested by pop");
  EXPECT_EQ(host.steps[0].code, 0);
  EXPECT_TRUE(host.written.empty());
  EXPECT_TRUE(logs.has("warning", "result from handling command v2 is ERR_RECONNECT_RECEIVED"));
}

TEST(Envelope, CorrelationIdIsSecondsModulo64AndMicroseconds) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1'700'000'000) + microseconds(123'456)};
  EXPECT_EQ(correlationIdAt(t), (1'700'000'000u % 64) * 1'000'000u + 123'456u);
  EXPECT_EQ(correlationIdAt(t + seconds(64)), correlationIdAt(t));
  EXPECT_EQ(correlationIdAt(system_clock::time_point{seconds(63) + microseconds(999'999)}), 63'999'999u);
  EXPECT_EQ(correlationIdAt(system_clock::time_point{seconds(64)}), 0u);
}

TEST(Envelope, PreparedCommandMatchesTheCppEncodingAndRefusesSmallBuffers) {
  const std::vector<uint8_t> payload = {1, 2, 3};
  std::vector<uint8_t> buf(kRequestBufferSize);
  const Prepared p = prepareCommand(0, false, std::span<const uint8_t>(payload), 12'345'678, buf);
  ASSERT_EQ(p.result, Result::ERR_OK);
  proto::dtls_cmd_v2::Command c;
  c.set_command_id(proto::dtls_cmd_v2::Command_Id_echo);
  c.set_command_type(proto::dtls_cmd_v2::Command_Type_request);
  c.set_correlation_id(12'345'678);
  c.set_command_payload(std::string("\x01\x02\x03", 3));
  const std::string expected = c.SerializeAsString();
  ASSERT_EQ(p.size, expected.size() + kTunnelHeaderSize);
  EXPECT_EQ(std::string(buf.begin() + kTunnelHeaderSize, buf.begin() + static_cast<long>(p.size)), expected);
  EXPECT_EQ(buf[0], 250);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[4], expected.size());

  // A 93-byte command does not fit a 100-byte buffer behind the header.
  const std::vector<uint8_t> big(84, 0x55);
  std::vector<uint8_t> small(100, 0xee);
  const Prepared q = prepareCommand(0, true, std::span<const uint8_t>(big), 1, small);
  EXPECT_EQ(q.result, Result::ERR_BUFFER_SPACE);
  EXPECT_EQ(q.size, 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(100, 0xee));
}

TEST(Envelope, InactivityTimeoutRequestIsSentWithoutAPendingEntry) {
  FakeClock clock;
  clock.wall = std::chrono::system_clock::time_point{std::chrono::seconds(130) + std::chrono::microseconds(7)};
  FakeHost host;
  CommandDispatcher d(host, clock);
  auto req = prepareInactivityTimeout(90, clock);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->correlationId, 2'000'007u);
  EXPECT_EQ(d.sendRequest(*req, 0, nullptr), Result::ERR_OK);
  EXPECT_EQ(d.pending().size(), 0u);
  ASSERT_EQ(host.written.size(), 1u);
  auto c = writtenCommand(host.written[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->command_id, PROTO__DTLS_CMD_V2__COMMAND__ID__set_inactivity_timeout);
  proto::dtls_cmd_v2::SetInactivityTimeoutReq m;
  ASSERT_TRUE(m.ParseFromArray(c->command_payload.data, static_cast<int>(c->command_payload.len)));
  EXPECT_EQ(m.timeout(), 90u);
}

struct Seen {
  int calls = 0;
  bool timedOut = false;
  std::string popName;
};

TEST(Pending, ResponsesMatchOnCorrelationAndCommandIdWithRtt) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  Seen info, echo;
  OutgoingRequest a{PROTO__DTLS_CMD_V2__COMMAND__ID__get_info, 500, {1}};
  OutgoingRequest b{PROTO__DTLS_CMD_V2__COMMAND__ID__echo, 500, {1}};
  d.sendRequest(a, 10, [&](uint32_t, bool t, const ProtobufCMessage* m) {
    ++info.calls;
    info.timedOut = t;
    if (m) info.popName = reinterpret_cast<const Proto__DtlsCmdV2__GetInfoResp*>(m)->pop_name;
  });
  d.sendRequest(b, 10, [&](uint32_t, bool t, const ProtobufCMessage*) {
    ++echo.calls;
    echo.timedOut = t;
  });
  clock.advance(std::chrono::milliseconds(42));
  // Same correlation id, another command id: only get_info is answered.
  const auto p = validPayload(12, 1);
  EXPECT_EQ(d.handle(command(12, 1, 500, &p)).result, Result::ERR_OK);
  EXPECT_EQ(info.calls, 1);
  EXPECT_FALSE(info.timedOut);
  EXPECT_EQ(info.popName, "pop");
  EXPECT_EQ(echo.calls, 0);
  EXPECT_EQ(d.pending().size(), 1u);
  EXPECT_EQ(d.rtt().count, 1u);
  EXPECT_EQ(d.rtt().last, 42u);

  // A second answer finds nothing.
  LogCapture logs;
  d.handle(command(12, 1, 500, &p));
  EXPECT_EQ(info.calls, 1);
  EXPECT_TRUE(logs.has("error", "no matching pending tun command with correlation id 500"));
}

TEST(Pending, TimeOutCallsBackOnceAndALateResponseIsDropped) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  Seen s;
  auto req = prepareBypassReport(BypassEvent{1'700'000'000, 1, 900, "travel"}, clock);
  ASSERT_TRUE(req);
  d.sendRequest(*req, kBypassReportTimeoutSec, [&](uint32_t, bool t, const ProtobufCMessage*) {
    ++s.calls;
    s.timedOut = t;
  });
  ASSERT_TRUE(d.nextDeadline());
  EXPECT_EQ(*d.nextDeadline() - clock.steady, std::chrono::seconds(5));
  clock.advance(std::chrono::milliseconds(4999));
  d.expire();
  EXPECT_EQ(s.calls, 0);
  clock.advance(std::chrono::milliseconds(1));
  d.expire();
  EXPECT_EQ(s.calls, 1);
  EXPECT_TRUE(s.timedOut);
  EXPECT_EQ(d.pending().size(), 0u);
  EXPECT_EQ(d.handle(command(25, 1, req->correlationId, nullptr)).result, Result::ERR_OK);
  EXPECT_EQ(s.calls, 1);
}

TEST(Pending, BypassReportResponseIsMatchedNotAnError) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  Seen s;
  auto req = prepareBypassReport(BypassEvent{1'700'000'000, 0, 60, "code"}, clock);
  ASSERT_TRUE(req);
  d.sendRequest(*req, kBypassReportTimeoutSec, [&](uint32_t, bool t, const ProtobufCMessage* m) {
    ++s.calls;
    s.timedOut = t;
    EXPECT_EQ(m, nullptr);
  });
  const auto r = d.handle(command(25, 1, req->correlationId, nullptr));
  EXPECT_EQ(r.result, Result::ERR_OK);
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(s.calls, 1);
  EXPECT_FALSE(s.timedOut);
  EXPECT_EQ(d.counters().unknownTunCmdV2, 0u);
}

TEST(Pending, ExtraWaitReportsTheTimeOutThenTheLateResponse) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  std::vector<bool> calls;
  OutgoingRequest a{PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, 9, {1}};
  d.sendRequest(a, 2, [&](uint32_t, bool t, const ProtobufCMessage*) { calls.push_back(t); }, 3);
  clock.advance(std::chrono::seconds(2));
  d.expire();
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_EQ(d.pending().size(), 1u);
  clock.advance(std::chrono::seconds(1));
  d.handle(command(11, 1, 9, nullptr));
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(d.pending().size(), 0u);

  // Without a response the entry goes after the extra wait, unreported.
  d.sendRequest(a, 2, [&](uint32_t, bool t, const ProtobufCMessage*) { calls.push_back(t); }, 3);
  clock.advance(std::chrono::seconds(2));
  d.expire();
  clock.advance(std::chrono::seconds(3));
  d.expire();
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(d.pending().size(), 0u);
}

TEST(Pending, SameCorrelationIdSixtyFourSecondsApartIsToldApartByCommandId) {
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  auto first = prepareInactivityTimeout(60, clock);
  clock.advance(std::chrono::seconds(64));
  auto second = prepareBypassReport(BypassEvent{}, clock);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->correlationId, second->correlationId);
  int inactivity = 0, bypass = 0;
  d.sendRequest(*first, 100, [&](uint32_t, bool, const ProtobufCMessage*) { ++inactivity; });
  d.sendRequest(*second, 100, [&](uint32_t, bool, const ProtobufCMessage*) { ++bypass; });
  d.handle(command(25, 1, second->correlationId, nullptr));
  EXPECT_EQ(bypass, 1);
  EXPECT_EQ(inactivity, 0);
}

TEST(Pending, FailedWriteRegistersNothing) {
  FakeClock clock;
  FakeHost host;
  host.writeResult = Result::ERR_WRITE_TO_REMOTE;
  CommandDispatcher d(host, clock);
  auto req = prepareInactivityTimeout(60, clock);
  ASSERT_TRUE(req);
  EXPECT_EQ(d.sendRequest(*req, 5, [](uint32_t, bool, const ProtobufCMessage*) {}), Result::ERR_WRITE_TO_REMOTE);
  EXPECT_EQ(d.pending().size(), 0u);
}

TEST(Pending, RttStatistics) {
  RttStats r;
  r.add(0);
  EXPECT_EQ(r.count, 0u);
  r.add(10);
  r.add(20);
  r.add(3);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.min, 3u);
  EXPECT_EQ(r.max, 20u);
  EXPECT_EQ(r.last, 3u);
  EXPECT_EQ(r.avg, 11u);  // (3 + 2*15) / 3
}

}  // namespace
}  // namespace zavo::zavolib::commands::test
