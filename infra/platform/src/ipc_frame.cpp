#include "zavo/platform/ipc_frame.hpp"

namespace zavo::platform::ipcframe {

xpc::Value handshake() { return xpc::Value(xpc::Dictionary{{std::string(kTypeKey), kHandshake}}); }

xpc::Value handshakeAck() { return xpc::Value(xpc::Dictionary{{std::string(kTypeKey), kHandshakeAck}}); }

xpc::Value msg(xpc::Bytes data) {
  return xpc::Value(xpc::Dictionary{{std::string(kTypeKey), kMsg}, {std::string(kDataKey), std::move(data)}});
}

std::optional<Parsed> read(xpc::FrameType type, const xpc::Value& payload) {
  const xpc::Value* t = payload.find(kTypeKey);
  const std::string* text = t ? t->asString() : nullptr;
  if (!text) return std::nullopt;
  switch (type) {
    case xpc::FrameType::Handshake:
      if (*text == kHandshake) return Parsed{Kind::Handshake, nullptr};
      return std::nullopt;
    case xpc::FrameType::Acknowledgement:
      if (*text == kHandshakeAck) return Parsed{Kind::HandshakeAck, nullptr};
      return std::nullopt;
    case xpc::FrameType::Message: {
      if (*text != kMsg) return std::nullopt;
      const xpc::Value* d = payload.find(kDataKey);
      const xpc::Bytes* bytes = d ? d->asData() : nullptr;
      if (!bytes) return std::nullopt;
      return Parsed{Kind::Msg, bytes};
    }
    default:
      return std::nullopt;
  }
}

std::size_t maxMessageSize() {
  static const std::size_t size = [] {
    xpc::Bytes out;
    std::vector<int> fds;
    xpc::encodeValue(msg({}), out, fds);
    // The frame's length counts the type and descriptor-count bytes too.
    return xpc::kMaxFrameSize - (xpc::kFrameHeaderSize - 4) - out.size();
  }();
  return size;
}

}  // namespace zavo::platform::ipcframe
