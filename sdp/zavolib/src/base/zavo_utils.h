/* Base utilities of the flat interface: chunked buffer, IPv4 ranges, URL
 * decoding, socket-address helpers with NAT64 conversion, whole-file helpers,
 * typed readers of cJSON values and a few numeric helpers. All reentrant
 * except get_static_ip_string (one shared buffer). */
#ifndef ZAVOLIB_ZAVO_UTILS_H
#define ZAVOLIB_ZAVO_UTILS_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "zavolib/zavo_log.h"
#include "zavolib/zavo_steering.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------- zavo_buf */

struct zavo_buf_chunk {
  struct zavo_buf_chunk* next;
  struct zavo_buf_chunk* prev;
  uint64_t capacity;
  uint64_t used;
  unsigned char data[];
};

struct zavo_buf {
  struct zavo_buf_chunk* next; /* circular list; empty links to the head */
  struct zavo_buf_chunk* prev;
  uint64_t total;
  uint64_t capacity;
};

#define ZAVO_BUF_MIN_CHUNK 1024u
#define ZAVO_BUF_FMT_MAX 4096u

struct zavo_buf* zavo_buf_create(void);
void zavo_buf_delete(struct zavo_buf* buf);
/* Where the bytes were copied, or NULL when no chunk could be allocated. */
void* zavo_buf_append_buf(struct zavo_buf* buf, const void* bytes, size_t len);
/* Appends at most 4,095 formatted characters. */
void zavo_buf_append_fmt(struct zavo_buf* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
size_t zavo_buf_copy_buf(const struct zavo_buf* buf, void* dst, size_t dst_size, size_t offset);
/* Moves every chunk of src to the end of dst; src is left empty. */
void zavo_buf_append(struct zavo_buf* dst, struct zavo_buf* src);

/* ------------------------------------------------------- ranges and text */

typedef struct {
  const char* ptr;
  size_t len;
} str_t;

struct ipv4_range {
  uint32_t start; /* network byte order */
  uint32_t end;
};

str_t str_t_trim_white_spaces(str_t s);
bool ipr_parse_ipv4_subnet(str_t s, struct ipv4_range* out);
bool ipr_parse_range_no(str_t s, struct ipv4_range* out);
/* dst must hold len + 1 bytes. */
void url_decode(char* dst, const char* src, size_t len);

/* ------------------------------------------------------------ addresses */

uint32_t get_ipv4_addr(const struct sockaddr_storage* a);
uint32_t get_ipv4_addr_from_ipv6(const struct sockaddr_storage* a);
const char* get_ip_string(const struct sockaddr_storage* a, char* buf, size_t size);
const char* get_static_ip_string(const struct sockaddr_storage* a);
const char* get_ipv4_str(uint32_t addr, char* buf, size_t size);
int ip_string_to_sockaddr(struct sockaddr_storage* out, const char* text, int family);
void convert_ipv4_to_sockaddr(uint32_t addr, uint16_t port_no, struct sockaddr_storage* out);
void set_port_network_order(uint16_t port_no, struct sockaddr_storage* a);
uint16_t get_port_host_order(const struct sockaddr_storage* a);
socklen_t get_addr_size(const struct sockaddr_storage* a);
bool are_addrs_equal(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
bool validate_address(const struct sockaddr_storage* a);
bool is_nat64_address_valid(const struct sockaddr_storage* a);
void get_ipv4_octets_from_uint32(uint32_t addr, uint8_t out[4]);

/* ----------------------------------------------------------------- NAT64 */

#define NAT64_STATE_NONE 0
#define NAT64_STATE_IPV6_ONLY 1
#define NAT64_STATE_DUAL_STACK 2

bool can_use_ipv6(const struct nat64_args* n);
bool can_use_ipv4(const struct nat64_args* n);
bool add_nat64_prefix_and_convert_ipv4_to_ipv6(const struct nat64_args* n, struct sockaddr_storage* a);
bool is_ipv6_from_ipv4(const struct nat64_args* n, const struct sockaddr_storage* a);
bool test_nat64_and_convert_if_needed(const struct nat64_args* n, struct sockaddr_storage* a, bool force,
                                      struct log_desc* module, const char* message);

/* ----------------------------------------------------------------- files */

struct file_age {
  uint32_t age_sec;
  uint32_t size;
};

bool file_exists(const char* path);
int file_info(const char* path, struct file_age* out);
int file_is_expired_by_mins(const char* path, uint32_t minutes, bool* expired);
/* 0 with a malloc'ed, zero-terminated copy of the file (caller frees). */
int file_read(const char* path, char** text, size_t* len);
/* Replaces the file whole and atomically (temporary file, fsync, rename),
 * so that a crash never leaves a torn file. 0 or -errno. */
int file_write(const char* path, const void* bytes, size_t len);
int file_copy(const char* src, const char* dst);
const char* get_filename_extension(const char* path);

/* --------------------------------------------------------------- numbers */

struct rtt_record {
  uint32_t count;
  uint32_t min;
  uint32_t avg;
  uint32_t max;
  uint32_t last;
};

/* Great-circle distance; identical points give 0 (never NaN). */
double km_distance_between_coordinates(double lat1, double lon1, double lat2, double lon2);
void update_rtt(struct rtt_record* r, uint32_t sample_ms);
uint64_t zavo_get_monotonic_time_diff(uint64_t later, uint64_t earlier);

/* ------------------------------------------------- cJSON readers (C API) */

struct cJSON;
bool json_is_object(const struct cJSON* v);
bool json_is_array(const struct cJSON* v);
struct cJSON* json_get_object_field(const struct cJSON* obj, const char* name);
struct cJSON* json_get_array_field(const struct cJSON* obj, const char* name);
int json_get_array_size(const struct cJSON* v);
struct cJSON* json_get_array_object_item(const struct cJSON* arr, int index);
bool json_get_str_field(const struct cJSON* obj, const char* name, const char** out);
bool json_get_str_array_elem(const struct cJSON* arr, int index, const char** out);
bool json_get_str_field_dup(const struct cJSON* obj, const char* name, char** out);
bool json_get_str_array_elem_dup(const struct cJSON* arr, int index, char** out);
bool json_get_str_field_copy(const struct cJSON* obj, const char* name, char* dst, size_t cap);
bool json_get_field_as_json_str(const struct cJSON* obj, const char* name, char** out);
bool json_get_bool_field(const struct cJSON* obj, const char* name, bool* out);
bool json_get_int_field(const struct cJSON* obj, const char* name, int32_t* out);
bool json_get_uint32_field(const struct cJSON* obj, const char* name, uint32_t* out);
bool json_get_int64_field(const struct cJSON* obj, const char* name, int64_t* out);
bool json_get_uint64_field(const struct cJSON* obj, const char* name, uint64_t* out);
bool json_get_double_field(const struct cJSON* obj, const char* name, double* out);
bool json_get_ip_array_field(const struct cJSON* arr, int index, int family, struct sockaddr_storage* out,
                             char** text_copy);
char* json_get_str_field_dup_optional(const struct cJSON* obj, const char* name, const char* def, size_t def_len);
char* json_get_field_as_json_str_optional(const struct cJSON* obj, const char* name, const char* def,
                                          size_t def_len);
bool json_get_bool_field_optional(const struct cJSON* obj, const char* name, bool def);
int32_t json_get_int_field_optional(const struct cJSON* obj, const char* name, int32_t def);
double json_get_double_field_optional(const struct cJSON* obj, const char* name, double def);
uint32_t json_get_uint32_field_optional(const struct cJSON* obj, const char* name, uint32_t def);
int64_t json_get_int64_field_optional(const struct cJSON* obj, const char* name, int64_t def);
uint64_t json_get_uint64_field_optional(const struct cJSON* obj, const char* name, uint64_t def);
bool get_bool_string_field(const char* text, bool* out);
bool get_int_string_field(const char* text, int32_t* out);
bool get_uint32_string_field(const char* text, uint32_t* out);

#ifdef __cplusplus
}
#endif
#endif
