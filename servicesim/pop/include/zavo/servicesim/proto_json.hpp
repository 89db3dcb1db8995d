#pragma once
// Protocol-buffer messages by full type name, to and from JSON, through the
// generated descriptors of the shared schemas (the only thing the simulator
// shares with the client). Scenario files script answers this way.
#include <nlohmann/json.hpp>

#include <string>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim::pb {

// Whether the schema knows the type (and, when given, the field).
bool hasType(const std::string& fullName);
bool hasField(const std::string& fullName, const std::string& field);

// JSON (field names as in the schema; bytes as Base64; enums by name or
// number) to the packed message. Throws std::runtime_error with the reason.
Bytes pack(const std::string& fullName, const nlohmann::json& j);
// The packed message as JSON (schema field names), or nullopt-like: throws
// std::runtime_error when the bytes do not decode.
nlohmann::json unpack(const std::string& fullName, std::span<const uint8_t> bytes, bool enumsAsInts = false);

// Keeps only the keys the type has (so defaults survive schema changes).
nlohmann::json onlyKnownFields(const std::string& fullName, const nlohmann::json& j);

// An IPv4 address as the schema's 32-bit fields carry it: the four octets in
// network order in memory, read as a little-endian number.
uint32_t wireIpv4(uint32_t hostOrder);
uint32_t hostFromWireIpv4(uint32_t wire);

}  // namespace zavo::servicesim::pb
