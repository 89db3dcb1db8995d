/* Small helpers over protobuf-c enumerations and byte blobs. */
#ifndef ZAVOLIB_ZAVO_PB_H
#define ZAVOLIB_ZAVO_PB_H

#include <protobuf-c/protobuf-c.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the value, or "UNKNOWN". */
const char* pb_cstr_from_enum(int value, const ProtobufCEnumDescriptor* desc);
/* 1 with *out set when the name exists; 0 otherwise or without out. */
int pb_enum_from_cstr(const char* name, const ProtobufCEnumDescriptor* desc, int* out);
/* Same object, or both present with equal lengths and bytes. */
bool pb_bin_data_equal(const ProtobufCBinaryData* a, const ProtobufCBinaryData* b);

#ifdef __cplusplus
}
#endif
#endif
