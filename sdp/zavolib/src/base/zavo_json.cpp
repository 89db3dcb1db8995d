// Typed readers of JSON values (cJSON and nlohmann) and the finite-number parser.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/zavo_json.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace {

// The whole text is a decimal integer (leading blanks and a sign allowed); "" reads as 0.
bool parse_ll(const char* text, long long& out) {
  if (text == nullptr) return false;
  if (*text == '\0') {
    out = 0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  out = v;
  return true;
}

bool parse_ull(const char* text, unsigned long long& out) {
  if (text == nullptr) return false;
  if (*text == '\0') {
    out = 0;
    return true;
  }
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  out = v;
  return true;
}

cJSON* member(const cJSON* obj, const char* name) {
  if (obj == nullptr || name == nullptr || !cJSON_IsObject(obj)) return nullptr;
  return cJSON_GetObjectItemCaseSensitive(obj, name);
}

char* dup_text(const char* src, size_t max_len) {
  const size_t n = strnlen(src, max_len);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, src, n);
  out[n] = '\0';
  return out;
}

}  // namespace

extern "C" {

bool get_bool_string_field(const char* text, bool* out) {
  if (text == nullptr || out == nullptr) return false;
  if (std::strncmp(text, "true", 4) == 0 || std::strncmp(text, "True", 4) == 0 || text[0] == '1') {
    *out = true;
    return true;
  }
  if (std::strncmp(text, "false", 5) == 0 || std::strncmp(text, "False", 5) == 0 || text[0] == '0') {
    *out = false;
    return true;
  }
  return false;
}

bool get_int_string_field(const char* text, int32_t* out) {
  long long v = 0;
  if (out == nullptr || !parse_ll(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool get_uint32_string_field(const char* text, uint32_t* out) {
  unsigned long long v = 0;
  if (out == nullptr || !parse_ull(text, v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool json_is_object(const struct cJSON* v) { return v != nullptr && cJSON_IsObject(v); }
bool json_is_array(const struct cJSON* v) { return v != nullptr && cJSON_IsArray(v); }

struct cJSON* json_get_object_field(const struct cJSON* obj, const char* name) {
  cJSON* m = member(obj, name);
  return cJSON_IsObject(m) ? m : nullptr;
}

struct cJSON* json_get_array_field(const struct cJSON* obj, const char* name) {
  cJSON* m = member(obj, name);
  return cJSON_IsArray(m) ? m : nullptr;
}

int json_get_array_size(const struct cJSON* v) { return json_is_array(v) ? cJSON_GetArraySize(v) : 0; }

struct cJSON* json_get_array_object_item(const struct cJSON* arr, int index) {
  if (!json_is_array(arr)) return nullptr;
  cJSON* e = cJSON_GetArrayItem(arr, index);
  return cJSON_IsObject(e) ? e : nullptr;
}

bool json_get_str_field(const struct cJSON* obj, const char* name, const char** out) {
  cJSON* m = member(obj, name);
  if (!cJSON_IsString(m) || m->valuestring == nullptr || out == nullptr) return false;
  *out = m->valuestring;
  return true;
}

bool json_get_str_array_elem(const struct cJSON* arr, int index, const char** out) {
  if (!json_is_array(arr) || out == nullptr) return false;
  cJSON* e = cJSON_GetArrayItem(arr, index);
  if (!cJSON_IsString(e) || e->valuestring == nullptr) return false;
  *out = e->valuestring;
  return true;
}

bool json_get_str_field_dup(const struct cJSON* obj, const char* name, char** out) {
  const char* s = nullptr;
  if (!json_get_str_field(obj, name, &s) || s[0] == '\0') return false;
  char* d = strdup(s);
  if (d == nullptr) {
    ZLOG(json, 4, "Failed to duplicate string from JSON field %s (errno=%s)", name, std::strerror(errno));
    return false;
  }
  *out = d;
  return true;
}

bool json_get_str_array_elem_dup(const struct cJSON* arr, int index, char** out) {
  const char* s = nullptr;
  if (!json_get_str_array_elem(arr, index, &s) || s[0] == '\0') return false;
  char* d = strdup(s);
  if (d == nullptr) {
    ZLOG(json, 4, "Failed to duplicate string from JSON array, index %d (errno=%s)", index, std::strerror(errno));
    return false;
  }
  *out = d;
  return true;
}

bool json_get_str_field_copy(const struct cJSON* obj, const char* name, char* dst, size_t cap) {
  const char* s = nullptr;
  if (dst == nullptr || cap == 0 || !json_get_str_field(obj, name, &s)) return false;
  if (std::strlen(s) >= cap) {
    ZLOG(json, 4, "Failed to parse string from JSON field %s: longer than max_len=%zu", name, cap);
    return false;
  }
  std::memset(dst, 0, cap);
  std::memcpy(dst, s, std::strlen(s));
  return true;
}

bool json_get_field_as_json_str(const struct cJSON* obj, const char* name, char** out) {
  cJSON* m = member(obj, name);
  if (m == nullptr || out == nullptr) return false;
  char* text = cJSON_Print(m);
  if (text == nullptr) return false;
  *out = text;
  return true;
}

bool json_get_bool_field(const struct cJSON* obj, const char* name, bool* out) {
  cJSON* m = member(obj, name);
  if (m == nullptr || out == nullptr) return false;
  if (cJSON_IsBool(m)) {
    *out = cJSON_IsTrue(m);
    return true;
  }
  if (cJSON_IsString(m)) return get_bool_string_field(m->valuestring, out);
  return false;
}

bool json_get_int_field(const struct cJSON* obj, const char* name, int32_t* out) {
  cJSON* m = member(obj, name);
  if (m == nullptr || out == nullptr) return false;
  if (cJSON_IsNumber(m)) {
    const double v = std::trunc(m->valuedouble);
    if (!(v >= INT32_MIN && v <= INT32_MAX)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  if (cJSON_IsString(m)) return get_int_string_field(m->valuestring, out);
  return false;
}

bool json_get_uint32_field(const struct cJSON* obj, const char* name, uint32_t* out) {
  cJSON* m = member(obj, name);
  if (m == nullptr || out == nullptr) return false;
  if (cJSON_IsNumber(m)) {
    const double v = std::trunc(m->valuedouble);
    if (!(v >= 0 && v <= UINT32_MAX)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  if (cJSON_IsString(m)) return get_uint32_string_field(m->valuestring, out);
  return false;
}

bool json_get_int64_field(const struct cJSON* obj, const char* name, int64_t* out) {
  cJSON* m = member(obj, name);
  if (m == nullptr || out == nullptr) return false;
  if (cJSON_IsNumber(m)) {
    const double v = std::trunc(m->valuedouble);
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  long long v = 0;
  if (cJSON_IsString(m) && parse_ll(m->valuestring, v)) {
    *out = v;
    return true;
  }
  return false;
}

bool json_get_uint64_field(const struct cJSON* obj, const char* name, uint64_t* out) {
  cJSON* m = member(obj, name);
  if (m == nullptr || out == nullptr) return false;
  if (cJSON_IsNumber(m)) {
    const double v = std::trunc(m->valuedouble);
    if (!(v >= 0 && v < 18446744073709551616.0)) return false;
    *out = static_cast<uint64_t>(v);
    return true;
  }
  unsigned long long v = 0;
  if (cJSON_IsString(m) && parse_ull(m->valuestring, v)) {
    *out = v;
    return true;
  }
  return false;
}

bool json_get_double_field(const struct cJSON* obj, const char* name, double* out) {
  cJSON* m = member(obj, name);
  if (!cJSON_IsNumber(m) || out == nullptr) return false;
  *out = m->valuedouble;
  return true;
}

bool json_get_ip_array_field(const struct cJSON* arr, int index, int family, struct sockaddr_storage* out,
                             char** text_copy) {
  const char* s = nullptr;
  if (!json_get_str_array_elem(arr, index, &s)) return false;
  if (text_copy != nullptr) *text_copy = strdup(s);
  sockaddr_storage tmp{};
  if (ip_string_to_sockaddr(&tmp, s, family) != 0) return false;
  if (out != nullptr) *out = tmp;
  return true;
}

char* json_get_str_field_dup_optional(const struct cJSON* obj, const char* name, const char* def, size_t def_len) {
  char* out = nullptr;
  if (json_get_str_field_dup(obj, name, &out)) return out;
  return def != nullptr ? dup_text(def, def_len) : nullptr;
}

char* json_get_field_as_json_str_optional(const struct cJSON* obj, const char* name, const char* def,
                                          size_t def_len) {
  char* out = nullptr;
  if (json_get_field_as_json_str(obj, name, &out)) return out;
  return def != nullptr ? dup_text(def, def_len) : nullptr;
}

bool json_get_bool_field_optional(const struct cJSON* obj, const char* name, bool def) {
  bool v = def;
  return json_get_bool_field(obj, name, &v) ? v : def;
}
int32_t json_get_int_field_optional(const struct cJSON* obj, const char* name, int32_t def) {
  int32_t v = def;
  return json_get_int_field(obj, name, &v) ? v : def;
}
double json_get_double_field_optional(const struct cJSON* obj, const char* name, double def) {
  double v = def;
  return json_get_double_field(obj, name, &v) ? v : def;
}
uint32_t json_get_uint32_field_optional(const struct cJSON* obj, const char* name, uint32_t def) {
  uint32_t v = def;
  return json_get_uint32_field(obj, name, &v) ? v : def;
}
int64_t json_get_int64_field_optional(const struct cJSON* obj, const char* name, int64_t def) {
  int64_t v = def;
  return json_get_int64_field(obj, name, &v) ? v : def;
}
uint64_t json_get_uint64_field_optional(const struct cJSON* obj, const char* name, uint64_t def) {
  uint64_t v = def;
  return json_get_uint64_field(obj, name, &v) ? v : def;
}

}  // extern "C"

/* ------------------------------------------------------ nlohmann readers */

bool json_get_uint32_field(const nlohmann::json& obj, const char* name, uint32_t& out) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(name);
  if (it == obj.end()) return false;
  if (it->is_number()) {
    const double v = std::trunc(it->get<double>());
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      if (u > UINT32_MAX) return false;
      out = static_cast<uint32_t>(u);
      return true;
    }
    if (!(v >= 0 && v <= UINT32_MAX)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  if (it->is_string()) return get_uint32_string_field(it->get_ref<const std::string&>().c_str(), &out);
  return false;
}

uint32_t json_get_uint32_field_optional(const nlohmann::json& obj, const char* name, uint32_t def) {
  uint32_t v = def;
  return json_get_uint32_field(obj, name, v) ? v : def;
}

bool json_get_uint64_field(const nlohmann::json& obj, const char* name, uint64_t& out) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(name);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return true;
  }
  unsigned long long v = 0;
  if (it->is_string() && parse_ull(it->get_ref<const std::string&>().c_str(), v)) {
    out = v;
    return true;
  }
  return false;
}

std::string json_get_string_field(const nlohmann::json& obj, const char* name, const std::string& def) {
  if (!obj.is_object()) return def;
  const auto it = obj.find(name);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : def;
}

std::string json_get_string_array_elem(const nlohmann::json& arr, size_t index, const std::string& def) {
  if (!arr.is_array() || index >= arr.size() || !arr[index].is_string()) return def;
  return arr[index].get<std::string>();
}

namespace zavo {

std::map<std::string, std::string> cjsonToStringMap(const cJSON* obj) {
  std::map<std::string, std::string> out;
  if (!cJSON_IsObject(obj)) return out;
  for (const cJSON* m = obj->child; m != nullptr; m = m->next) {
    if (cJSON_IsString(m) && m->string != nullptr && m->valuestring != nullptr) out[m->string] = m->valuestring;
  }
  return out;
}

bool parse_finite_double(const char* text, double& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text) return false;
  out = v;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v') ++end;
  if (*end != '\0') return false;
  return std::isfinite(v);
}

}  // namespace zavo
