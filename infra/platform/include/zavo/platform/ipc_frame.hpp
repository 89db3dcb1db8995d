// The frames of the native IPC channel. Each is one oslayer/xpc raw frame
// (Handshake 1, Acknowledgement 2, Message 3) whose payload is a dictionary
// {"type": "handshake" | "handshake_ack" | "msg", "data": bytes}; "data" only
// in "msg". A frame whose "type" does not match its frame type, a "msg"
// without data bytes, or anything else is ignored by the reader.
#pragma once

#include "zavo/xpc/frame.hpp"
#include "zavo/xpc/value.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace zavo::platform::ipcframe {

inline constexpr std::string_view kTypeKey = "type";
inline constexpr std::string_view kDataKey = "data";
inline constexpr std::string_view kHandshake = "handshake";
inline constexpr std::string_view kHandshakeAck = "handshake_ack";
inline constexpr std::string_view kMsg = "msg";

enum class Kind { Handshake, HandshakeAck, Msg };

struct Parsed {
  Kind kind;
  const xpc::Bytes* data = nullptr;  // "msg" only; points into the payload read
};

xpc::Value handshake();
xpc::Value handshakeAck();
xpc::Value msg(xpc::Bytes data);

// Reads one received frame; nullopt when it is to be ignored.
std::optional<Parsed> read(xpc::FrameType type, const xpc::Value& payload);

// The largest message whose "msg" frame fits under the frame cap.
std::size_t maxMessageSize();

}  // namespace zavo::platform::ipcframe
