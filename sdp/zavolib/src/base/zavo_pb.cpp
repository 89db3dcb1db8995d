// protobuf-c enumeration names and blob comparison.
#include "base/zavo_pb.h"

#include <cstring>

extern "C" {

const char* pb_cstr_from_enum(int value, const ProtobufCEnumDescriptor* desc) {
  if (desc == nullptr) return "UNKNOWN";
  const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value(desc, value);
  return (v != nullptr && v->name != nullptr) ? v->name : "UNKNOWN";
}

int pb_enum_from_cstr(const char* name, const ProtobufCEnumDescriptor* desc, int* out) {
  if (name == nullptr || desc == nullptr || out == nullptr) return 0;
  const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value_by_name(desc, name);
  if (v == nullptr) return 0;
  *out = v->value;
  return 1;
}

bool pb_bin_data_equal(const ProtobufCBinaryData* a, const ProtobufCBinaryData* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->len != b->len) return false;
  return a->len == 0 || std::memcmp(a->data, b->data, a->len) == 0;
}

}  // extern "C"
