// The library's own parallel DNS client and its packet builder and parser.
#include "discovery/zavo_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "discovery/pop_services.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Skips a name at p: labels ended by a zero byte or by a compression pointer.
// nullptr when a label is malformed or runs past end.
const uint8_t* skip_name(const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    const uint8_t len = *p;
    if (len == 0) return p + 1;
    if ((len & 0xC0) == 0xC0) return (p + 2 <= end) ? p + 2 : nullptr;
    if (len >= 64) return nullptr;
    p += 1 + len;
  }
  return nullptr;
}

// Reads a (possibly compressed) name starting at p into dotted lower-case
// text. Pointers must point strictly backwards (which rules out loops) and
// into the message body. false on any malformed name or when out overflows.
bool read_name(const uint8_t* msg, const uint8_t* end, const uint8_t* p, char* out, size_t out_size) {
  size_t n = 0;
  int jumps = 0;
  while (true) {
    if (p >= end) return false;
    const uint8_t len = *p;
    if (len == 0) break;
    if ((len & 0xC0) == 0xC0) {
      if (p + 2 > end) return false;
      const size_t target = static_cast<size_t>(((len & 0x3F) << 8) | p[1]);
      const size_t here = static_cast<size_t>(p - msg);
      if (target >= here || target < DNS_HEADER_SIZE || ++jumps > 16) return false;
      p = msg + target;
      continue;
    }
    if (len >= 64 || p + 1 + len > end) return false;
    if (n != 0) {
      if (n + 1 >= out_size) return false;
      out[n++] = '.';
    }
    if (n + len >= out_size) return false;
    for (uint8_t i = 0; i < len; ++i) out[n++] = static_cast<char>(std::tolower(p[1 + i]));
    p += 1 + len;
  }
  out[n] = '\0';
  return true;
}

bool fill_random(void* buf, size_t len) {
  auto* b = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    const ssize_t r = getrandom(b + got, len - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

uint16_t random_local_port() {
  uint32_t r = 0;
  if (!fill_random(&r, sizeof r)) r = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  return static_cast<uint16_t>(r % 60000u + 1025u);
}

// Opens a datagram socket to target, from a random local port when asked
// (a few tries, as a random port may be taken).
int open_udp(const sockaddr_storage& target, bool random_ports, const sockaddr_storage* bind_addr, int* fd,
             uint16_t* port_used) {
  int rc = 0;
  for (int attempt = 0; attempt < (random_ports ? 4 : 1); ++attempt) {
    const uint16_t port = random_ports ? random_local_port() : 0;
    *port_used = port;
    rc = socket_setup_udp_ex(&target, port, bind_addr, fd);
    if (rc == 0 || rc == -ERR_NETWORK_UNREACHABLE) return rc;
  }
  return rc;
}

int elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

extern "C" {

bool zavo_dns_skip_service_target(const struct sockaddr_storage* target) {
  if (target == nullptr) return false;
  char text[INET6_ADDRSTRLEN];
  char service[INET_ADDRSTRLEN];
  get_ip_string(target, text, sizeof text);
  get_ipv4_str(get_pop_service_addr(0), service, sizeof service);
  return strncmp(text, service, 10) == 0;
}

uint16_t zavo_dns_random_id(void) {
  uint16_t id = 0;
  if (!fill_random(&id, sizeof id)) {
    thread_local std::mt19937 gen{std::random_device{}()};
    id = static_cast<uint16_t>(gen());
  }
  return id;
}

uint8_t* create_dns_request_packet(uint8_t* buf, size_t size, const char* name, uint16_t id, uint16_t type,
                                   bool recursion_desired) {
  if (buf == nullptr || name == nullptr) return nullptr;
  const size_t name_len = strlen(name);
  if (size < name_len + 22) return nullptr;
  memset(buf, 0, size);
  buf[0] = static_cast<uint8_t>(id >> 8);
  buf[1] = static_cast<uint8_t>(id);
  buf[2] = recursion_desired ? 0x01 : 0x00;  // RD is bit 8 of the flags
  buf[5] = 1;                                 // QDCOUNT
  uint8_t* p = buf + DNS_HEADER_SIZE;
  const char* s = name;
  while (*s != '\0') {
    const char* dot = strchr(s, '.');
    const size_t len = dot ? static_cast<size_t>(dot - s) : strlen(s);
    if (len == 0 || len >= 64) {
      // "a..b" or a trailing label longer than DNS allows
      if (len == 0 && dot != nullptr && dot[1] == '\0' && s != name) break;  // trailing root dot
      ZLOG(dns, 3, "bad label in query name (length %zu)", len);
      return nullptr;
    }
    *p++ = static_cast<uint8_t>(len);
    memcpy(p, s, len);
    p += len;
    if (dot == nullptr) break;
    s = dot + 1;
  }
  *p++ = 0;
  *p++ = static_cast<uint8_t>(type >> 8);
  *p++ = static_cast<uint8_t>(type);
  *p++ = 0;
  *p++ = DNS_CLASS_IN;
  return p;
}

int dns_parse_incoming_answer(const uint8_t* resp, const uint8_t* end, struct dns_question* question,
                              struct dns_raw_rr* answers, int max) {
  if (resp == nullptr || end == nullptr || end < resp + DNS_HEADER_SIZE) return 0;
  const uint16_t qd = rd16(resp + 4);
  const uint16_t an = rd16(resp + 6);
  if (qd == 0) {
    ZLOG(dns, 0, "dns header question count is zero!");
    return 0;
  }
  const uint8_t* p = resp + DNS_HEADER_SIZE;
  const uint8_t* qname = p;
  p = skip_name(p, end);
  if (p == nullptr || p + 4 > end) return 0;
  if (question) {
    question->name = qname;
    question->qtype = rd16(p);
    question->qclass = rd16(p + 2);
  }
  p += 4;
  int n = 0;
  for (int i = 0; i < an; ++i) {
    p = skip_name(p, end);
    if (p == nullptr || p + 10 > end) return 0;
    dns_raw_rr rr{};
    rr.type = rd16(p);
    rr.cls = rd16(p + 2);
    rr.ttl = rd32(p + 4);
    rr.rdlength = rd16(p + 8);
    p += 10;
    if (rr.rdlength > end - p) {
      ZLOG(dns, 3, "dns_read_rr: rdata_length %u exceeds remaining buffer (%td bytes)", rr.rdlength, end - p);
      return 0;
    }
    rr.rdata = p;
    p += rr.rdlength;
    if (n >= max) {
      ZLOG(dns, 3, "Got more answers than memory allocated");
      return max;
    }
    answers[n++] = rr;
  }
  return n;
}

int dns_parse_rr(const uint8_t* resp, const struct dns_raw_rr* rr, const uint8_t* end, struct dns_answer_rr* out) {
  if (rr->rdata < resp + DNS_HEADER_SIZE || rr->rdata > end || rr->rdlength > end - rr->rdata) {
    ZLOG(dns, 3, "dns_parse_rr: rdata pointer out of bounds");
    return 0;
  }
  memset(out, 0, sizeof *out);
  out->type = rr->type;
  if (rr->cls == DNS_CLASS_IN && rr->type == DNS_RR_TYPE__A && rr->rdlength == 4) {
    memcpy(&out->ipv4, rr->rdata, 4);
    return 1;
  }
  if (rr->cls == DNS_CLASS_IN && rr->type == DNS_RR_TYPE__CNAME) {
    const uint8_t* p = rr->rdata;
    int in_a_row = 0;
    bool ok = false;
    while (p < end) {
      const uint8_t len = *p;
      if (len == 0) {
        ok = true;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (p + 2 > end) break;
        const size_t target = static_cast<size_t>(((len & 0x3F) << 8) | p[1]);
        const size_t here = static_cast<size_t>(p - resp);
        if (target >= here) {
          ZLOG(dns, 3,
               "Invalid DNS pointer reference (forward reference)!!! This is prone to loops. What's the name for "
               "that dns query?");
          break;
        }
        if (target < DNS_HEADER_SIZE || ++in_a_row > 4) break;
        p = resp + target;
        continue;
      }
      if (len >= 64 || p + 1 + len > end) break;
      in_a_row = 0;
      if (out->num_labels < DNS_MAX_CNAME_LABELS) {
        out->labels[out->num_labels].len = len;
        out->labels[out->num_labels].data = p + 1;
        out->num_labels++;
        out->labels_total_len += 1u + len;
      }
      p += 1 + len;
    }
    if (!ok) {
      ZLOG(dns, 3, "Bad DNS name.");
      return 0;
    }
    return out->num_labels > 0 ? 1 : 0;
  }
  if (rr->cls == DNS_CLASS_IN && rr->type == DNS_RR_TYPE__TXT) {
    if (rr->rdlength == 0) {
      ZLOG(dns, 3, "dns_parse_rr: TXT record rdata_length too short: %u", rr->rdlength);
      return 0;
    }
    const unsigned long long len = rr->rdata[0];
    if (len > static_cast<unsigned long long>(rr->rdlength) - 1) {
      ZLOG(dns, 3, "dns_parse_rr: TXT len %llu exceeds rdata_length %u", len, rr->rdlength);
      return 0;
    }
    out->txt = reinterpret_cast<const char*>(rr->rdata + 1);
    out->txt_len = static_cast<uint32_t>(len);
    return 1;
  }
  ZLOG(dns, 3, "Ignoring DNS result type %d class %d length %d - the type/class currently not supported", rr->type,
       rr->cls, rr->rdlength);
  return 0;
}

int parse_dns_response(const uint8_t* resp, size_t len, struct dns_answer_rr* out, int* out_count) {
  if (out_count) *out_count = 0;
  if (resp == nullptr || out == nullptr || len < DNS_HEADER_SIZE) return -ERR_UNKNOWN;
  if ((resp[3] & 0x0F) != 0) {
    ZLOG(dns_clnt, 4, "No data");
    return -ERR_UNKNOWN;
  }
  const uint8_t* end = resp + len;
  dns_raw_rr raw[DNS_MAX_ANSWERS];
  dns_question q{};
  const int n = dns_parse_incoming_answer(resp, end, &q, raw, DNS_MAX_ANSWERS);
  ZLOG(dns_clnt, 0, "[DNS STEP 2] found %d answers", n);
  for (int i = 0; i < n; ++i) {
    if (dns_parse_rr(resp, &raw[i], end, &out[i]) != 1) {
      ZLOG(dns_clnt, 4, "Failed to parse resource record");
      if (out_count) *out_count = 0;
      return -ERR_UNKNOWN;
    }
    if (out[i].type == DNS_RR_TYPE__A) {
      char text[INET_ADDRSTRLEN];
      ZLOG(dns_clnt, 0, "type A: ip=%08x --> %s", ntohl(out[i].ipv4), get_ipv4_str(out[i].ipv4, text, sizeof text));
    } else if (out[i].type == DNS_RR_TYPE__TXT) {
      ZLOG(dns_clnt, 0, "type TXT: text=[%.*s]", static_cast<int>(out[i].txt_len), out[i].txt);
    } else {
      ZLOG(dns_clnt, 0, "type CNAME: (%d parts)", static_cast<int>(out[i].num_labels));
    }
  }
  if (out_count) *out_count = n;
  return 0;
}

bool dns_response_matches(const uint8_t* resp, size_t len, uint16_t id, const char* name, uint16_t type) {
  if (resp == nullptr || name == nullptr || len < DNS_HEADER_SIZE) return false;
  if (rd16(resp) != id || (resp[2] & 0x80) == 0 || rd16(resp + 4) != 1) return false;
  const uint8_t* end = resp + len;
  const uint8_t* p = resp + DNS_HEADER_SIZE;
  char got[256];
  // The question of an answer is never compressed (nothing precedes it).
  if (!read_name(resp, end, p, got, sizeof got)) return false;
  p = skip_name(p, end);
  if (p == nullptr || p + 4 > end) return false;
  if (rd16(p) != type || rd16(p + 2) != DNS_CLASS_IN) return false;
  std::string want(name);
  if (!want.empty() && want.back() == '.') want.pop_back();
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  return want == got;
}

int zavo_dns_query(const struct sockaddr_storage* targets, int count, const char* name, uint16_t type,
                   uint32_t timeout_sec, zavo_dns_answer_cb cb, bool random_ports,
                   const struct sockaddr_storage* bind_addr, void* user) {
  if (targets == nullptr || name == nullptr || count <= 0) return -ERR_DNS_QUERY_SEND_FAILED;
  if (count > MAX_QUERIES) {
    ZLOG(dns_clnt, 4, "num_addrs > MAX_QUERIES !!! sending only MAX_QUERIES requests");
    count = MAX_QUERIES;
  }
  struct Target {
    int fd = -1;
    uint16_t id = 0;
    bool sent = false;
    bool pending = false;
    bool answered = false;
    Clock::time_point sent_at{};
    Clock::time_point got_at{};
    std::vector<uint8_t> answer;
  };
  std::vector<Target> t(static_cast<size_t>(count));
  bool unreachable = false;
  int opened = 0;
  char text[INET6_ADDRSTRLEN];

  for (int i = 0; i < count; ++i) {
    uint16_t port = 0;
    const int rc = open_udp(targets[i], random_ports, bind_addr, &t[i].fd, &port);
    if (rc != 0) {
      ZLOG(dns_clnt, 4, "error setting up udp socket to %s:%d, port:%d", get_ip_string(&targets[i], text, sizeof text),
           get_port_host_order(&targets[i]), port);
      if (rc == -ERR_NETWORK_UNREACHABLE) unreachable = true;
      t[i].fd = -1;
      if (cb) cb(i, &targets[i], -1, nullptr, 0, user, -1);
      continue;
    }
    ++opened;
  }
  ZLOG(dns_clnt, 1, "%s initialized %d sockets", __func__, opened);

  // Reads whatever has arrived on target i; keeps only a matching answer.
  auto drain = [&](int i) {
    uint8_t buf[DNS_BUFFER_SIZE];
    while (t[i].pending) {
      const ssize_t r = recv(t[i].fd, buf, sizeof buf, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // ICMP unreachable and the like: this target will not answer.
          t[i].pending = false;
        }
        return;
      }
      ZLOG(dns_clnt, 0, "fds[%d] %d is ready, read %d bytes", i, t[i].fd, static_cast<int>(r));
      if (!dns_response_matches(buf, static_cast<size_t>(r), t[i].id, name, type)) {
        ZLOG(dns_clnt, 3, "dropping a response from %s that does not match the query",
             get_ip_string(&targets[i], text, sizeof text));
        continue;
      }
      t[i].got_at = Clock::now();
      t[i].answer.assign(buf, buf + r);
      t[i].answered = true;
      t[i].pending = false;
    }
  };

  int sent = 0;
  int pending_when_sent = 0;
  for (int i = 0; i < count; ++i) {
    if (t[i].fd < 0) continue;
    get_ip_string(&targets[i], text, sizeof text);
    if (zavo_dns_skip_service_target(&targets[i])) {
      ZLOG(dns_clnt, 3, "*** PATCH ! skipping address %s for status query!", text);
      if (cb) cb(i, &targets[i], -1, nullptr, 0, user, t[i].fd);
      continue;
    }
    uint8_t req[DNS_BUFFER_SIZE];
    t[i].id = zavo_dns_random_id();
    uint8_t* e = create_dns_request_packet(req, sizeof req, name, t[i].id, type, true);
    const int size = e ? static_cast<int>(e - req) : 0;
    t[i].sent_at = Clock::now();
    const ssize_t w = e ? send(t[i].fd, req, static_cast<size_t>(size), MSG_NOSIGNAL) : -1;
    if (w != size) {
      if (w < 0 && (errno == ENETUNREACH || errno == ENETDOWN)) unreachable = true;
      ZLOG(dns_clnt, 4, "error sending query [%s] to %s:%d, size=%d, written=%d", name, text,
           get_port_host_order(&targets[i]), size, static_cast<int>(w));
      if (cb) cb(i, &targets[i], -1, nullptr, 0, user, t[i].fd);
      continue;
    }
    t[i].sent = true;
    t[i].pending = true;
    ++sent;
    for (int j = 0; j <= i; ++j) drain(j);
  }
  for (int i = 0; i < count; ++i) pending_when_sent += t[i].pending ? 1 : 0;

  int result = 0;
  if (sent == 0) {
    ZLOG(dns_clnt, 3, "Sent 0 queries");
    result = unreachable ? -ERR_DNS_NETWORK_UNREACHABLE : -ERR_DNS_QUERY_SEND_FAILED;
  } else {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_sec);
    bool cut = false;
    while (true) {
      int pending = 0;
      for (auto& x : t) pending += x.pending ? 1 : 0;
      if (pending == 0) break;
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (!cut && ((sent >= 11 && pending < 5) || (sent >= 7 && sent <= 10 && pending < 4))) {
        cut = true;
        ZLOG(dns_clnt, 0, "only %d pending responses out of %d, reduce timeout", pending, sent);
        deadline = std::min(deadline, now + std::chrono::seconds(1));
      }
      std::vector<pollfd> pfds;
      std::vector<int> idx;
      for (int i = 0; i < count; ++i) {
        if (!t[i].pending) continue;
        pfds.push_back(pollfd{t[i].fd, POLLIN, 0});
        idx.push_back(i);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      const int r = poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long long>(1, left)));
      if (r < 0) {
        const int e = errno;
        ZLOG(dns_clnt, 4, "select error! (zavo_dns_query) %s", strerror(e));
        result = e == EINTR ? -ERR_USER_INTERRUPTED : -ERR_DNS_RESPONSE_WAIT_FAILED;
        break;
      }
      for (size_t k = 0; k < pfds.size(); ++k) {
        if (pfds[k].revents != 0) drain(idx[k]);
      }
    }
    int still = 0;
    for (auto& x : t) still += x.pending ? 1 : 0;
    ZLOG(dns_clnt, 1, "Sent %d queries, %d were pending when sent, %d pending still", sent, pending_when_sent, still);
    for (int i = 0; i < count; ++i) {
      if (!t[i].answered) continue;
      dns_answer_rr recs[DNS_MAX_ANSWERS];
      int n = 0;
      const int rc = parse_dns_response(t[i].answer.data(), t[i].answer.size(), recs, &n);
      const int rtt = elapsed_ms(t[i].sent_at, t[i].got_at);
      if (cb) cb(i, &targets[i], rtt, rc == 0 ? recs : nullptr, rc == 0 ? n : 0, user, t[i].fd);
    }
    if (result == 0) {
      if (still > 0) {
        ZLOG(dns_clnt, 3, "querying [%s] timed out! got %d/%d responses", name, sent - still, sent);
      } else {
        ZLOG(dns_clnt, 2, "finished querying [%s]", name);
      }
    }
  }
  for (auto& x : t) {
    if (x.fd >= 0) close(x.fd);
  }
  return result;
}

}  // extern "C"

namespace {

struct RetryCtx {
  const sockaddr_storage* targets;
  int count;
  uint8_t round;  // 1-based
  uint8_t max_rounds;
  zavo_dns_answer_cb cb;
  zavo_dns_better_rtt_cb better_cb;
  void* user;
  std::vector<dns_retry_tracking> track;
};

void retry_tracking_cb(int index, const sockaddr_storage* addr, int rtt, const dns_answer_rr* answers, int count,
                       void* user, int fd) {
  auto* ctx = static_cast<RetryCtx*>(user);
  if (ctx == nullptr) {
    ZLOG(dns_clnt, 4, "Null ctx");
    return;
  }
  if (index < 0 || index >= ctx->count) return;
  auto& tr = ctx->track[static_cast<size_t>(index)];
  tr.rounds++;
  const bool valid = answers != nullptr && count > 0 && rtt != -1;
  const int r = ctx->round - 1;
  if (r >= 0 && r < MAX_DNS_PROBE_RETRIES) {
    tr.round_rtt_ms[r] = rtt;
    tr.round_valid[r] = valid;
  }
  if (valid) {
    if (!tr.has_valid) {
      tr.best_rtt_ms = rtt;
      tr.has_valid = true;
      if (ctx->cb) ctx->cb(index, addr, rtt, answers, count, ctx->user, fd);
    } else if (rtt < tr.best_rtt_ms) {
      tr.best_rtt_ms = rtt;
      ZLOG(dns_clnt, 1, "Retry %hhu: Got better RTT for address[%u] = %u ms", ctx->round, index, rtt);
      if (ctx->better_cb) ctx->better_cb(index, addr, rtt, ctx->user);
    }
  } else if (ctx->round == ctx->max_rounds && !tr.has_valid) {
    if (ctx->cb) ctx->cb(index, addr, rtt, answers, count, ctx->user, fd);
  }
}

}  // namespace

extern "C" int zavo_dns_query_with_retries(const struct sockaddr_storage* targets, int count, const char* name,
                                           uint16_t type, uint32_t timeout_sec, uint8_t max_retries,
                                           zavo_dns_answer_cb cb, zavo_dns_better_rtt_cb better_cb,
                                           bool random_ports, const struct sockaddr_storage* bind_addr, void* user,
                                           struct dns_retry_tracking* out_tracking) {
  if (count <= 0 || targets == nullptr || name == nullptr) {
    ZLOG(dns_clnt, 4, "Invalid parameters to zavo_dns_query_with_retries");
    return -ERR_UNKNOWN;
  }
  if (count > MAX_QUERIES) {
    ZLOG(dns_clnt, 4, "num_addrs > MAX_QUERIES !!! sending only MAX_QUERIES requests");
    count = MAX_QUERIES;
  }
  if (max_retries == 0) {
    ZLOG(dns_clnt, 4, "max_retries must be >= 1");
    return -ERR_UNKNOWN;
  }
  if (max_retries > MAX_DNS_PROBE_RETRIES) {
    ZLOG(dns_clnt, 3, "max_retries %hhu exceeds MAX_DNS_PROBE_RETRIES %d, clamping", max_retries,
         MAX_DNS_PROBE_RETRIES);
    max_retries = MAX_DNS_PROBE_RETRIES;
  }
  RetryCtx ctx{targets, count, 0, max_retries, cb, better_cb, user, {}};
  ctx.track.resize(static_cast<size_t>(count));
  for (auto& tr : ctx.track) {
    tr = dns_retry_tracking{};
    tr.best_rtt_ms = -1;
    for (auto& v : tr.round_rtt_ms) v = -1;
  }
  uint32_t timeout = timeout_sec;
  bool reduced = false;
  int result = 0;
  for (uint8_t r = 1; r <= max_retries; ++r) {
    ctx.round = r;
    ZLOG(dns_clnt, 1, "DNS query retry %hhu/%hhu for query: %s, timeout: %us%s", r, max_retries, name, timeout,
         reduced ? " (reduced to max RTT)" : "");
    result = zavo_dns_query(targets, count, name, type, timeout, retry_tracking_cb, random_ports, bind_addr, &ctx);
    if (!reduced) {
      int valid = 0;
      int max_rtt = 0;
      for (auto& tr : ctx.track) {
        if (!tr.has_valid) continue;
        ++valid;
        max_rtt = std::max(max_rtt, tr.best_rtt_ms);
      }
      if (valid < (count + 1) / 2) {
        ZLOG(dns_clnt, 1, "Keeping original timeout - only %d/%d valid responses (<50%%)", valid, count);
      } else {
        const uint32_t candidate = static_cast<uint32_t>(max_rtt / 1000) + 1;
        if (candidate < timeout) {
          timeout = candidate;
          reduced = true;
          ZLOG(dns_clnt, 2, "Reduced timeout to %us (max RTT: %ums) - %d/%d valid responses (>=50%%)", timeout,
               static_cast<unsigned>(max_rtt), valid, count);
        }
      }
    }
  }
  int valid = 0;
  char text[INET6_ADDRSTRLEN];
  for (int i = 0; i < count; ++i) {
    const auto& tr = ctx.track[static_cast<size_t>(i)];
    get_ip_string(&targets[i], text, sizeof text);
    if (tr.has_valid) {
      ++valid;
      ZLOG(dns_clnt, 2, "Address[%d] %s: best RTT after %hhu retries = %u ms", i, text, max_retries,
           static_cast<unsigned>(tr.best_rtt_ms));
    } else {
      ZLOG(dns_clnt, 3, "Address[%d] %s: no valid response after %hhu retries", i, text, max_retries);
    }
  }
  ZLOG(dns_clnt, 2,
       "DNS query with retries completed: %d/%d addresses have valid responses (each with best RTT from all retries)",
       valid, count);
  if (out_tracking) std::copy(ctx.track.begin(), ctx.track.end(), out_tracking);
  return result;
}
