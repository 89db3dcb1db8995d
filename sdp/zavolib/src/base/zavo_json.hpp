// Readers over nlohmann::json used by the settings and steering code, and the
// finite-number parser.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

struct cJSON;

bool json_get_uint32_field(const nlohmann::json& obj, const char* name, uint32_t& out);
uint32_t json_get_uint32_field_optional(const nlohmann::json& obj, const char* name, uint32_t def);
bool json_get_uint64_field(const nlohmann::json& obj, const char* name, uint64_t& out);
std::string json_get_string_field(const nlohmann::json& obj, const char* name, const std::string& def);
std::string json_get_string_array_elem(const nlohmann::json& arr, size_t index, const std::string& def);

namespace zavo {
// Every text member of a cJSON object; a later duplicate name wins.
std::map<std::string, std::string> cjsonToStringMap(const cJSON* obj);
// True when the whole text (trailing white space allowed) is a finite number;
// out is written whenever a number was read.
bool parse_finite_double(const char* text, double& out);
}  // namespace zavo
