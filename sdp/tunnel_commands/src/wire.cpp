#include <tunnel_commands/wire.hpp>

namespace zavo::zavolib::commands {

bool packMessage(const ProtobufCMessage* message, std::vector<uint8_t>& out) {
  const std::size_t size = protobuf_c_message_get_packed_size(message);
  out.assign(size, 0);
  return protobuf_c_message_pack(message, out.data()) == size;
}

const char* enumName(const ProtobufCEnumDescriptor& descriptor, int value) {
  const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value(&descriptor, value);
  return v ? v->name : "UNKNOWN";
}

}  // namespace zavo::zavolib::commands
