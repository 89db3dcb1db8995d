// DTLS worker probes and the HelloVerifyRequest reader.
#include "discovery/zavo_dtls_query.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "discovery/zavo_dns.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

uint16_t random_port() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  }
  return static_cast<uint16_t>(r % 60000u + 1025u);
}

}  // namespace

extern "C" {

uint8_t* create_client_hello_packet(uint8_t* buf, size_t size, uint8_t probe_marker, uint8_t wanted_worker) {
  if (buf == nullptr || size < DTLS_PROBE_SIZE) return nullptr;
  memset(buf, 0, size);
  buf[0] = 22;              // handshake
  put16(buf + 1, 0xFEFF);   // DTLS 1.0 record
  put16(buf + 11, 65);      // record length
  buf[13] = 1;              // ClientHello
  put24(buf + 14, 53);      // handshake length
  put24(buf + 22, 53);      // fragment length
  put16(buf + 25, 0xFEFD);  // DTLS 1.2
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  buf[27] = static_cast<uint8_t>(now >> 24);
  buf[28] = static_cast<uint8_t>(now >> 16);
  buf[29] = static_cast<uint8_t>(now >> 8);
  buf[30] = static_cast<uint8_t>(now);
  if (getrandom(buf + 31, 28, 0) != 28) {
    for (int i = 0; i < 28; ++i) buf[31 + i] = static_cast<uint8_t>(Clock::now().time_since_epoch().count() >> (i % 8));
  }
  // session id and cookie lengths 0
  put16(buf + 61, 4);
  put16(buf + 63, 0x00A8);  // TLS_PSK_WITH_AES_128_GCM_SHA256
  put16(buf + 65, 0x00FF);  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV
  buf[67] = 1;
  buf[68] = 0;
  put16(buf + 69, 6);
  put16(buf + 71, 0xFEFD);
  put16(buf + 73, 2);
  buf[75] = 0;
  buf[76] = probe_marker;
  buf[77] = wanted_worker;  // the PoP reads it here
  return buf + DTLS_PROBE_SIZE;
}

int parse_hello_verify(const uint8_t* rec, size_t len, struct hello_verify_answer* out, int* answered) {
  if (answered) *answered = 0;
  if (rec == nullptr) return -2;
  if (len <= 15) {
    ZLOG(dtls_protocol, 3, "dtls hello verify request message is too small: length %d is less than %lu bytes",
         static_cast<int>(len), 15ul);
    return -2;
  }
  if (rec[13] != 3) {
    ZLOG(dtls_protocol, 3, "invalid response");
    return -1;
  }
  if (len < 28) {
    ZLOG(dtls_protocol, 3, "dtls hello verify request cookie actual length %d doesn't match declared length %d",
         static_cast<int>(len), -1);
    return -3;
  }
  const uint8_t cookie_len = rec[27];
  if (len != static_cast<size_t>(cookie_len) + 28) {
    ZLOG(dtls_protocol, 3, "dtls hello verify request cookie actual length %d doesn't match declared length %d",
         static_cast<int>(len) - 28, cookie_len);
    return -3;
  }
  if (cookie_len != DTLS_HVR_COOKIE_OLD && cookie_len != DTLS_HVR_COOKIE_NEW) {
    ZLOG(dtls_protocol, 3, "dtls hello verify request cookie length %u doesn't match valid length(old=%u new=%lu)",
         cookie_len, 16u, static_cast<unsigned long>(DTLS_HVR_COOKIE_NEW));
    return -4;
  }
  hello_verify_answer a{};
  memcpy(a.opaque, rec + 28, 16);
  a.thread_id = static_cast<uint16_t>(rec[44] | (rec[45] << 8));
  memcpy(a.client_addr, rec + 46, 4);
  a.has_load = cookie_len == DTLS_HVR_COOKIE_NEW;
  a.load = a.has_load ? static_cast<uint16_t>(rec[50] | (rec[51] << 8)) : 0;
  ZLOG(dtls_protocol, 2, "dtls hello verify request. thread id=%u local ip=%d.%d.%d.%d", a.thread_id, a.client_addr[0],
       a.client_addr[1], a.client_addr[2], a.client_addr[3]);
  if (out) *out = a;
  if (answered) *answered = 1;
  return 0;
}

int zavo_dtls_query(const struct sockaddr_storage* targets, int count, uint32_t timeout_sec, zavo_dtls_query_cb cb,
                    bool random_ports, void* user, uint8_t probe_marker, int wanted_worker) {
  if (count > PUNCHING_MAX_QUERIES) {
    ZLOG(dtls_query_clnt, 4, "num_addrs > PUNCHING_MAX_QUERIES !!! sending only %d requests", PUNCHING_MAX_QUERIES);
    count = PUNCHING_MAX_QUERIES;
  }
  if (targets == nullptr || count <= 0) return -ERR_OS;
  const auto start = Clock::now();
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<bool> waiting(static_cast<size_t>(count), false);
  int opened = 0;
  int sent = 0;
  char text[INET6_ADDRSTRLEN];
  for (int i = 0; i < count; ++i) {
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));  // pace the burst
    get_ip_string(&targets[i], text, sizeof text);
    const int rport = get_port_host_order(&targets[i]);
    uint16_t port = 0;
    int rc = -ERR_SOCKET;
    for (int attempt = 0; attempt < (random_ports ? 4 : 1) && rc != 0; ++attempt) {
      port = random_ports ? random_port() : 0;
      rc = socket_setup_udp(&targets[i], port, &fds[i]);
    }
    if (rc != 0) {
      ZLOG(dtls_query_clnt, 4, "error setting up udp socket to %s:%d, port:%d", text, rport, port);
      fds[i] = -1;
      if (cb) cb(i, nullptr, -1, nullptr, 0, user, -1);
      continue;
    }
    ++opened;
    waiting[i] = true;  // every opened socket is waited on, sent or not
    uint8_t probe[DTLS_PROBE_SIZE];
    create_client_hello_packet(probe, sizeof probe, probe_marker, static_cast<uint8_t>(wanted_worker & 0xFF));
    if (zavo_dns_skip_service_target(&targets[i])) {
      ZLOG(dtls_query_clnt, 3, "*** PATCH ! skipping address %s for status query!", text);
      if (cb) cb(i, &targets[i], -1, nullptr, 0, user, fds[i]);
      continue;
    }
    const ssize_t w = send(fds[i], probe, sizeof probe, MSG_NOSIGNAL);
    if (w != static_cast<ssize_t>(sizeof probe)) {
      ZLOG(dtls_query_clnt, 4, "error sending dtls query to %s:%d, size=%d, written=%d", text, rport,
           static_cast<int>(sizeof probe), static_cast<int>(w));
      if (cb) cb(i, &targets[i], -1, nullptr, 0, user, fds[i]);
      continue;
    }
    ++sent;
    ZLOG(dtls_query_clnt, 1, "sent dtls query (local port %d) to %s:%d", port, text, rport);
  }
  if (opened == 0) return -ERR_OS;
  ZLOG(dtls_query_clnt, 2, "sent %d client hello out of %d", sent, count);

  int result = 0;
  int pending = opened;
  int answered_total = 0;
  const auto deadline = start + std::chrono::seconds(timeout_sec);
  while (pending > 0) {
    auto now = Clock::now();
    if (now >= deadline) {
      ZLOG(dtls_query_clnt, 4, "response timeout!");
      ZLOG(dtls_query_clnt, 3, "dtls queries timed out! got %d/%d responses", answered_total, count);
      break;
    }
    auto round_end = deadline;
    const auto left = deadline - now;
    ZLOG(dtls_query_clnt, 0, "waiting for response, time left=%lu.%06lu",
         static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(left).count()),
         static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(left).count() % 1000000));
    if ((opened >= 11 && pending < 5) || (opened >= 7 && opened <= 10 && pending < 4)) {
      ZLOG(dtls_query_clnt, 2, "only %d pending responses out of %d, reduce timeout", pending, opened);
      round_end = std::min(deadline, now + std::chrono::seconds(1));
    }
    std::vector<pollfd> pfds;
    std::vector<int> idx;
    for (int i = 0; i < count; ++i) {
      if (!waiting[i]) continue;
      pfds.push_back(pollfd{fds[i], POLLIN, 0});
      idx.push_back(i);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(round_end - now).count();
    const int r = poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long long>(ms, 1)));
    if (r < 0) {
      const int e = errno;
      ZLOG(dtls_query_clnt, 4, "select error! (zavo_dns_query) %s", strerror(e));
      result = e == EINTR ? -ERR_USER_INTERRUPTED : -ERR_OS;
      break;
    }
    if (r == 0) {
      ZLOG(dtls_query_clnt, 4, "response timeout!");
      ZLOG(dtls_query_clnt, 3, "dtls queries timed out! got %d/%d responses", answered_total, count);
      break;
    }
    const auto round_start = now;
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].revents == 0) continue;
      const int i = idx[k];
      uint8_t buf[8192];
      const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ZLOG(dtls_query_clnt, 0, "fds[%d] %d is ready, read %d bytes", i, fds[i], static_cast<int>(n));
      hello_verify_answer a{};
      int ok = 0;
      if (n > 0) parse_hello_verify(buf, static_cast<size_t>(n), &a, &ok);
      const int elapsed =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      if (cb) cb(i, &targets[i], elapsed, ok ? &a : nullptr, ok, user, fds[i]);
      waiting[i] = false;
      --pending;
      ++answered_total;
    }
    const auto now2 = Clock::now();
    ZLOG(dtls_query_clnt, 0, "%d/%d fd's unread, time passed=%lu.%06lu total time passed=%lu.%06lu", pending, opened,
         static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(now2 - round_start).count()),
         static_cast<unsigned long>(
             std::chrono::duration_cast<std::chrono::microseconds>(now2 - round_start).count() % 1000000),
         static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(now2 - start).count()),
         static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(now2 - start).count() %
                                    1000000));
    if (pending == 0) ZLOG(dtls_query_clnt, 2, "finished dtls queries");
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return result;
}

}  // extern "C"
