// Base utilities: buffer, ranges, URL decoding, addresses, NAT64, files, numbers.
#include "base/zavo_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {

/* ------------------------------------------------------------- zavo_buf */

static zavo_buf_chunk* head_as_chunk(zavo_buf* b) { return reinterpret_cast<zavo_buf_chunk*>(b); }

struct zavo_buf* zavo_buf_create(void) {
  auto* b = static_cast<zavo_buf*>(std::calloc(1, sizeof(zavo_buf)));
  if (b == nullptr) return nullptr;
  b->next = b->prev = head_as_chunk(b);
  return b;
}

void zavo_buf_delete(struct zavo_buf* buf) {
  if (buf == nullptr) return;
  zavo_buf_chunk* c = buf->next;
  while (c != head_as_chunk(buf)) {
    zavo_buf_chunk* n = c->next;
    std::free(c);
    c = n;
  }
  std::free(buf);
}

void* zavo_buf_append_buf(struct zavo_buf* buf, const void* bytes, size_t len) {
  if (buf == nullptr) return nullptr;
  zavo_buf_chunk* last = buf->prev;
  if (last != head_as_chunk(buf) && last->capacity - last->used >= len) {
    void* dst = last->data + last->used;
    if (len) std::memcpy(dst, bytes, len);
    last->used += len;
    buf->total += len;
    return dst;
  }
  const size_t cap = std::max<size_t>(ZAVO_BUF_MIN_CHUNK, len);
  auto* c = static_cast<zavo_buf_chunk*>(std::malloc(sizeof(zavo_buf_chunk) + cap));
  if (c == nullptr) return nullptr;
  c->capacity = cap;
  c->used = len;
  if (len) std::memcpy(c->data, bytes, len);
  c->prev = buf->prev;
  c->next = head_as_chunk(buf);
  buf->prev->next = c;
  buf->prev = c;
  buf->capacity += cap;
  buf->total += len;
  return c->data;
}

void zavo_buf_append_fmt(struct zavo_buf* buf, const char* fmt, ...) {
  char work[ZAVO_BUF_FMT_MAX];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(work, sizeof work, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  const size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof work - 1);
  zavo_buf_append_buf(buf, work, len);
}

size_t zavo_buf_copy_buf(const struct zavo_buf* buf, void* dst, size_t dst_size, size_t offset) {
  if (buf == nullptr || dst == nullptr || offset >= buf->total) return 0;
  size_t copied = 0;
  size_t skip = offset;
  auto* out = static_cast<unsigned char*>(dst);
  const zavo_buf_chunk* head = reinterpret_cast<const zavo_buf_chunk*>(buf);
  for (const zavo_buf_chunk* c = buf->next; c != head && copied < dst_size; c = c->next) {
    if (skip >= c->used) {
      skip -= c->used;
      continue;
    }
    const size_t n = std::min<size_t>(c->used - skip, dst_size - copied);
    std::memcpy(out + copied, c->data + skip, n);
    copied += n;
    skip = 0;
  }
  return copied;
}

void zavo_buf_append(struct zavo_buf* dst, struct zavo_buf* src) {
  if (dst == nullptr || src == nullptr || dst == src || src->next == head_as_chunk(src)) return;
  zavo_buf_chunk* first = src->next;
  zavo_buf_chunk* last = src->prev;
  first->prev = dst->prev;
  dst->prev->next = first;
  last->next = head_as_chunk(dst);
  dst->prev = last;
  dst->total += src->total;
  dst->capacity += src->capacity;
  src->next = src->prev = head_as_chunk(src);
  src->total = src->capacity = 0;
}

/* ------------------------------------------------------- ranges and text */

str_t str_t_trim_white_spaces(str_t s) {
  while (s.len > 0 && std::isspace(static_cast<unsigned char>(*s.ptr))) {
    ++s.ptr;
    --s.len;
  }
  while (s.len > 0 && std::isspace(static_cast<unsigned char>(s.ptr[s.len - 1]))) --s.len;
  return s;
}

static bool parse_ipv4(str_t s, uint32_t* out) {
  if (s.len == 0 || s.len > 45) return false;
  char tmp[46];
  std::memcpy(tmp, s.ptr, s.len);
  tmp[s.len] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, tmp, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool ipr_parse_ipv4_subnet(str_t s, struct ipv4_range* out) {
  if (out == nullptr || s.ptr == nullptr) return false;
  const void* slash = std::memchr(s.ptr, '/', s.len);
  if (slash == nullptr) return false;
  const size_t alen = static_cast<size_t>(static_cast<const char*>(slash) - s.ptr);
  if (alen > 45) return false;
  uint32_t addr = 0;
  if (!parse_ipv4({s.ptr, alen}, &addr)) return false;
  const size_t plen = std::min<size_t>(s.len - alen - 1, 45);
  char tmp[46];
  std::memcpy(tmp, s.ptr + alen + 1, plen);
  tmp[plen] = '\0';
  const long prefix = std::strtol(tmp, nullptr, 10);
  uint32_t mask = 0;
  if (prefix >= 0 && prefix <= 32) mask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
  out->start = addr & mask;
  out->end = mask;
  return true;
}

bool ipr_parse_range_no(str_t s, struct ipv4_range* out) {
  if (out == nullptr || s.ptr == nullptr) return false;
  if (const void* dash = std::memchr(s.ptr, '-', s.len)) {
    const size_t l = static_cast<size_t>(static_cast<const char*>(dash) - s.ptr);
    uint32_t a = 0, b = 0;
    if (!parse_ipv4(str_t_trim_white_spaces({s.ptr, l}), &a)) return false;
    if (!parse_ipv4(str_t_trim_white_spaces({s.ptr + l + 1, s.len - l - 1}), &b)) return false;
    if (ntohl(a) > ntohl(b)) return false;
    out->start = a;
    out->end = b;
    return true;
  }
  const str_t t = str_t_trim_white_spaces(s);
  if (std::memchr(t.ptr, '/', t.len) != nullptr) {
    ipv4_range r{};
    if (!ipr_parse_ipv4_subnet(t, &r)) return false;
    out->start = r.start;
    out->end = r.start | ~r.end;
    return true;
  }
  uint32_t a = 0;
  if (!parse_ipv4(t, &a)) return false;
  out->start = out->end = a;
  return true;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void url_decode(char* dst, const char* src, size_t len) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    if (src[i] == '+') {
      dst[o++] = ' ';
    } else if (src[i] == '%' && i + 2 < len && hexval(src[i + 1]) >= 0 &&
               hexval(src[i + 2]) >= 0) {
      dst[o++] = static_cast<char>(hexval(src[i + 1]) * 16 + hexval(src[i + 2]));
      i += 2;
    } else {
      dst[o++] = src[i];
    }
  }
  dst[o] = '\0';
}

/* ------------------------------------------------------------ addresses */

static const sockaddr_in* v4(const sockaddr_storage* a) { return reinterpret_cast<const sockaddr_in*>(a); }
static const sockaddr_in6* v6(const sockaddr_storage* a) { return reinterpret_cast<const sockaddr_in6*>(a); }

uint32_t get_ipv4_addr(const struct sockaddr_storage* a) {
  return (a != nullptr && a->ss_family == AF_INET) ? v4(a)->sin_addr.s_addr : 0;
}

uint32_t get_ipv4_addr_from_ipv6(const struct sockaddr_storage* a) {
  if (a == nullptr || a->ss_family != AF_INET6) return 0;
  uint32_t r;
  std::memcpy(&r, v6(a)->sin6_addr.s6_addr + 12, 4);
  return r;
}

const char* get_ip_string(const struct sockaddr_storage* a, char* buf, size_t size) {
  if (a == nullptr) return "(NULL)";
  if (buf == nullptr || size == 0) return "";
  buf[0] = '\0';
  if (a->ss_family == AF_INET) {
    if (inet_ntop(AF_INET, &v4(a)->sin_addr, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  } else if (a->ss_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &v6(a)->sin6_addr, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  }
  return buf;
}

const char* get_static_ip_string(const struct sockaddr_storage* a) {
  static char shared[INET6_ADDRSTRLEN];
  return get_ip_string(a, shared, sizeof shared);
}

const char* get_ipv4_str(uint32_t addr, char* buf, size_t size) {
  in_addr in{};
  in.s_addr = addr;
  if (buf == nullptr || size == 0) return "";
  if (inet_ntop(AF_INET, &in, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  return buf;
}

int ip_string_to_sockaddr(struct sockaddr_storage* out, const char* text, int family) {
  if (out == nullptr) return 13;
  std::memset(out, 0, sizeof *out);
  out->ss_family = static_cast<sa_family_t>(family);
  if (family != AF_INET && family != AF_INET6) return 13;
  if (text == nullptr) return 13;
  void* dst = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(out)->sin_addr)
                                : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(out)->sin6_addr);
  return inet_pton(family, text, dst) == 1 ? 0 : 13;
}

void convert_ipv4_to_sockaddr(uint32_t addr, uint16_t port_no, struct sockaddr_storage* out) {
  auto* s = reinterpret_cast<sockaddr_in*>(out);
  s->sin_family = AF_INET;
  s->sin_addr.s_addr = addr;
  s->sin_port = port_no;
}

void set_port_network_order(uint16_t port_no, struct sockaddr_storage* a) {
  if (a == nullptr) return;
  if (a->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(a)->sin6_port = port_no;
  } else {
    reinterpret_cast<sockaddr_in*>(a)->sin_port = port_no;
  }
}

uint16_t get_port_host_order(const struct sockaddr_storage* a) {
  if (a == nullptr) return 0;
  return ntohs(a->ss_family == AF_INET6 ? v6(a)->sin6_port : v4(a)->sin_port);
}

socklen_t get_addr_size(const struct sockaddr_storage* a) {
  return (a != nullptr && a->ss_family == AF_INET6) ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool are_addrs_equal(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
  if (a == nullptr || b == nullptr || a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET) return v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr;
  if (a->ss_family == AF_INET6) return std::memcmp(&v6(a)->sin6_addr, &v6(b)->sin6_addr, 16) == 0;
  return false;
}

bool validate_address(const struct sockaddr_storage* a) {
  if (a == nullptr) return false;
  if (a->ss_family == AF_INET) return v4(a)->sin_addr.s_addr != 0;
  if (a->ss_family == AF_INET6) {
    static const unsigned char zero[16] = {};
    return std::memcmp(&v6(a)->sin6_addr, zero, 16) != 0;
  }
  return false;
}

bool is_nat64_address_valid(const struct sockaddr_storage* a) {
  if (a == nullptr || a->ss_family != AF_INET6) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6(a)->sin6_addr)) return false;
  return validate_address(a);
}

void get_ipv4_octets_from_uint32(uint32_t addr, uint8_t out[4]) { std::memcpy(out, &addr, 4); }

/* ----------------------------------------------------------------- NAT64 */

bool can_use_ipv6(const struct nat64_args* n) {
  if (n == nullptr || n->state == NAT64_STATE_NONE) return false;
  if (n->state == NAT64_STATE_DUAL_STACK && n->option == 1) return false;
  return true;
}

bool can_use_ipv4(const struct nat64_args* n) {
  if (n == nullptr) return true;
  if (n->state == NAT64_STATE_IPV6_ONLY) return false;
  if (n->state == NAT64_STATE_DUAL_STACK && n->option == 2) return false;
  return true;
}

bool add_nat64_prefix_and_convert_ipv4_to_ipv6(const struct nat64_args* n, struct sockaddr_storage* a) {
  if (n == nullptr || a == nullptr || a->ss_family != AF_INET) return false;
  ZAVO_ASSERT(n->prefix.ss_family == AF_INET6, "NAT64 prefix is not IPv6");
  const uint32_t ipv4 = v4(a)->sin_addr.s_addr;
  const uint16_t port = v4(a)->sin_port;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(a);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = port;
  std::memcpy(&s6->sin6_addr, &v6(&n->prefix)->sin6_addr, 16);
  std::memcpy(s6->sin6_addr.s6_addr + 12, &ipv4, 4);
  return true;
}

bool is_ipv6_from_ipv4(const struct nat64_args* n, const struct sockaddr_storage* a) {
  if (n == nullptr || a == nullptr || n->state == NAT64_STATE_NONE) return false;
  if (n->state == NAT64_STATE_DUAL_STACK && n->option == 1) return false;
  if (a->ss_family != AF_INET6) return false;
  return std::memcmp(&v6(a)->sin6_addr, &v6(&n->prefix)->sin6_addr, 16) != 0;
}

bool test_nat64_and_convert_if_needed(const struct nat64_args* n, struct sockaddr_storage* a, bool force,
                                      struct log_desc* module, const char* message) {
  if (n == nullptr || a == nullptr) return false;
  const bool convert = n->state == NAT64_STATE_IPV6_ONLY ||
                       (n->state == NAT64_STATE_DUAL_STACK && (force || n->option == 2));
  if (!convert) return false;
  const bool done = add_nat64_prefix_and_convert_ipv4_to_ipv6(n, a);
  if (module != nullptr) {
    char text[INET6_ADDRSTRLEN];
    zavo_log_emit(module, 2, __func__, __LINE__, "%s : converted IPv6 is %s", message ? message : "",
                  get_ip_string(a, text, sizeof text));
  }
  return done;
}

/* ----------------------------------------------------------------- files */

bool file_exists(const char* path) {
  struct stat st{};
  return path != nullptr && ::stat(path, &st) == 0;
}

int file_info(const char* path, struct file_age* out) {
  struct stat st{};
  if (path == nullptr || out == nullptr) return -EINVAL;
  if (::stat(path, &st) != 0) return -errno;
  const time_t now = std::time(nullptr);
  if (st.st_mtime > now) return -1;
  out->age_sec = static_cast<uint32_t>(now - st.st_mtime);
  out->size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int file_is_expired_by_mins(const char* path, uint32_t minutes, bool* expired) {
  file_age age{};
  const int r = file_info(path, &age);
  if (r == -1) return 1;
  if (r != 0) return -r;
  if (expired) *expired = static_cast<uint64_t>(age.age_sec) > static_cast<uint64_t>(minutes) * 60u;
  return 0;
}

int file_read(const char* path, char** text, size_t* len) {
  if (path == nullptr || text == nullptr || len == nullptr) return -EINVAL;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  char* buf = static_cast<char*>(std::malloc(size + 1));
  if (buf == nullptr) {
    ::close(fd);
    return -ENOMEM;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != size) {
    std::free(buf);
    return -EIO;
  }
  buf[size] = '\0';
  *text = buf;
  *len = size;
  return 0;
}

int file_write(const char* path, const void* bytes, size_t len) {
  if (path == nullptr || (bytes == nullptr && len > 0)) return -EINVAL;
  const std::string tmp = std::string(path) + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  int err = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return -err;
  }
  return 0;
}

int file_copy(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -EINVAL;
  const int in = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -errno;
  const int out = ::open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return -e;
  }
  char block[1024];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(out, block + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  return err ? -err : 0;
}

const char* get_filename_extension(const char* path) {
  if (path == nullptr) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char* dot = std::strrchr(base, '.');
  if (dot == nullptr || dot == base || dot[1] == '\0') return "";
  return dot;
}

/* --------------------------------------------------------------- numbers */

double km_distance_between_coordinates(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kPi = 3.14159;
  const double p1 = lat1 * kPi / 180, p2 = lat2 * kPi / 180, dl = (lon1 - lon2) * kPi / 180;
  double c = std::sin(p1) * std::sin(p2) + std::cos(p1) * std::cos(p2) * std::cos(dl);
  // Rounding can push the cosine just past 1 for identical points: acos would give NaN.
  c = std::clamp(c, -1.0, 1.0);
  const double deg = std::acos(c) * 180 / kPi;
  return deg * 60 * 1.1515 * 1.609344;
}

void update_rtt(struct rtt_record* r, uint32_t sample_ms) {
  if (r == nullptr || sample_ms == 0) return;
  r->last = sample_ms;
  if (r->count == 0) {
    r->avg = r->min = r->max = sample_ms;
  } else {
    r->avg = (sample_ms + r->count * r->avg) / (r->count + 1);
    r->max = std::max(r->max, sample_ms);
    r->min = std::min(r->min, sample_ms);
  }
  ++r->count;
}

uint64_t zavo_get_monotonic_time_diff(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

}  // extern "C"
