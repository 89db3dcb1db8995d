#pragma once
// Small helpers over the protobuf-c records of the tunnel-command schema:
// ownership of unpacked messages, enumeration names, packing to bytes.

#include "dtls_cmd_v2.pb-c.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zavo::zavolib::commands {

struct UnpackedDeleter {
  void operator()(void* m) const noexcept {
    if (m) protobuf_c_message_free_unpacked(static_cast<ProtobufCMessage*>(m), nullptr);
  }
};
template <class T>
using Unpacked = std::unique_ptr<T, UnpackedDeleter>;

// Unpacks bytes as the message of `descriptor`; null when they do not parse
// (a missing required field included).
template <class T>
Unpacked<T> unpackAs(const ProtobufCMessageDescriptor& descriptor, std::span<const uint8_t> bytes) {
  return Unpacked<T>(reinterpret_cast<T*>(
      protobuf_c_message_unpack(&descriptor, nullptr, bytes.size(), bytes.data())));
}

// Packs a record; empty optional-like result (false) when the packed length
// differs from the computed size.
bool packMessage(const ProtobufCMessage* message, std::vector<uint8_t>& out);

// The enumeration value's schema name, or "UNKNOWN" when it has none.
const char* enumName(const ProtobufCEnumDescriptor& descriptor, int value);

inline const char* commandIdName(int id) {
  return enumName(proto__dtls_cmd_v2__command__id__descriptor, id);
}
inline const char* commandTypeName(int type) {
  return enumName(proto__dtls_cmd_v2__command__type__descriptor, type);
}

// The number in an enumeration field of an unpacked record. protobuf-c stores
// any number from the wire without a range check, so the field is read as the
// int it is, never as a value of the enumeration type.
template <class E>
int enumValue(const E& field) {
  static_assert(sizeof(E) == sizeof(int));
  int v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

inline std::string_view binaryView(const ProtobufCBinaryData& b) {
  return {reinterpret_cast<const char*>(b.data), b.len};
}

}  // namespace zavo::zavolib::commands
