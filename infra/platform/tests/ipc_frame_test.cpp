#include "zavo/platform/ipc_frame.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace zavo;
using namespace zavo::platform;

namespace {

std::string hex(const xpc::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace

// Byte for byte what a peer of another build must send and accept.
TEST(IpcFrame, GoldenBytes) {
  // length 29 | Handshake | no descriptors | {"type": "handshake"}
  EXPECT_EQ(hex(xpc::encodeFrame(xpc::FrameType::Handshake, ipcframe::handshake()).bytes),
            "0000001d" "01" "00" "08" "00000001" "00000004" "74797065" "05" "00000009" "68616e647368616b65");
  // length 33 | Acknowledgement | {"type": "handshake_ack"}
  EXPECT_EQ(hex(xpc::encodeFrame(xpc::FrameType::Acknowledgement, ipcframe::handshakeAck()).bytes),
            "00000021" "02" "00" "08" "00000001" "00000004" "74797065" "05" "0000000d"
            "68616e647368616b655f61636b");
  // length 38 | Message | {"data": b"hi", "type": "msg"}, keys in byte order
  EXPECT_EQ(hex(xpc::encodeFrame(xpc::FrameType::Message, ipcframe::msg({'h', 'i'})).bytes),
            "00000026" "03" "00" "08" "00000002" "00000004" "64617461" "06" "00000002" "6869" "00000004" "74797065"
            "05" "00000003" "6d7367");
}

TEST(IpcFrame, ReadingTakesOnlyWellFormedFramesOfTheMatchingType) {
  using xpc::Dictionary;
  using xpc::FrameType;
  using xpc::Value;
  struct Case {
    const char* what;
    FrameType type;
    Value payload;
    std::optional<ipcframe::Kind> kind;
  };
  const Case cases[] = {
      {"handshake", FrameType::Handshake, ipcframe::handshake(), ipcframe::Kind::Handshake},
      {"acknowledgement", FrameType::Acknowledgement, ipcframe::handshakeAck(), ipcframe::Kind::HandshakeAck},
      {"msg", FrameType::Message, ipcframe::msg({1, 2}), ipcframe::Kind::Msg},
      {"empty msg", FrameType::Message, ipcframe::msg({}), ipcframe::Kind::Msg},
      {"msg without data", FrameType::Message, Value(Dictionary{{"type", "msg"}}), std::nullopt},
      {"msg with text data", FrameType::Message, Value(Dictionary{{"type", "msg"}, {"data", "hi"}}), std::nullopt},
      {"msg in a handshake frame", FrameType::Handshake, ipcframe::msg({1}), std::nullopt},
      {"handshake in a message frame", FrameType::Message, ipcframe::handshake(), std::nullopt},
      {"ack in a handshake frame", FrameType::Handshake, ipcframe::handshakeAck(), std::nullopt},
      {"other type", FrameType::Message, Value(Dictionary{{"type", "hello"}, {"data", xpc::Bytes{1}}}), std::nullopt},
      {"type not a string", FrameType::Message, Value(Dictionary{{"type", 3}, {"data", xpc::Bytes{1}}}), std::nullopt},
      {"no type", FrameType::Message, Value(Dictionary{{"data", xpc::Bytes{1}}}), std::nullopt},
      {"not a dictionary", FrameType::Message, Value(xpc::Bytes{1}), std::nullopt},
      {"a call frame", FrameType::Call, ipcframe::msg({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ipcframe::read(c.type, c.payload);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    if (got->kind == ipcframe::Kind::Msg) {
      ASSERT_NE(got->data, nullptr);
      EXPECT_EQ(*got->data, *c.payload.find("data")->asData());
    }
  }
}

TEST(IpcFrame, TheLargestMessageFillsTheFrameCapExactly) {
  const std::size_t max = ipcframe::maxMessageSize();
  EXPECT_EQ(xpc::encodeFrame(xpc::FrameType::Message, ipcframe::msg(xpc::Bytes(max, 7))).bytes.size(),
            4 + xpc::kMaxFrameSize);
  EXPECT_THROW(xpc::encodeFrame(xpc::FrameType::Message, ipcframe::msg(xpc::Bytes(max + 1, 7))), xpc::FrameError);
}
