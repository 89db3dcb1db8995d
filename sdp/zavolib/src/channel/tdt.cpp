#include "channel/tdt.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/context.hpp"
#include "channel/tunnel_xfer.h"
#include "zavolib/zavo_log.h"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_timer.h"

namespace zavo::zavolib {

namespace {
constexpr size_t kIpUdp = 28;
constexpr size_t kHeaderTotal = 33;  // IPv4 + UDP + tdt_header
constexpr uint16_t kFirstPort = 6666, kLastPort = 10001;

void put16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

uint16_t tdt_net_cksum(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (len & 1) sum += p[len - 1];
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

struct Tdt::Session {
  Tdt* owner = nullptr;
  bool server = false;
  uint16_t port = 0;  // host order: our port (client) or the peer's (server)
  uint32_t dst = kTdtDefaultServer;
  uint8_t packet[kTdtMaxPacket] = {};
  size_t packetSize = 0;
  tdt_response_cb onResponse = nullptr;
  tdt_failure_cb onFailure = nullptr;
  void* user = nullptr;
  uint32_t timer = 0;
  bool upload = false;
  std::vector<uint8_t> uploadBuf;
  size_t sent = 0;
  uint16_t nextBlock = 0;
  uint8_t sendState = 0;  // 0 idle, 1 block in flight, 2 final in flight, 3 waiting for the answer
  uint8_t retries = 0;
  std::vector<uint8_t> received;
  uint16_t expected = 0;
  tdt_timeouts to;
  uint64_t id = 0;
  bool async = false;  // a handler answers later through sendResponse
};

Tdt::Tdt(context* ctx) : ctx_(ctx) {}
Tdt::~Tdt() { destroy(); }

void Tdt::init() {
  ZLOG(zavotdt, 1, "tdt init");
  if (timers_ != nullptr && timers_ == ctx_->timers) {
    ZLOG(zavotdt, 1, "tdt already initiated - with the same context, ignoring new init");
    return;
  }
  for (auto& s : sessions_) cancelTimer(*s);
  sessions_.clear();
  lastPort_ = 0;
  nextId_ = 1;
  timers_ = ctx_->timers;
  if (timers_ == nullptr) ZLOG(zavotdt, 4, "error initializing timer");
}

void Tdt::destroy() {
  if (timers_ == nullptr) return;
  ZLOG(zavotdt, 1, "tdt destroy");
  for (auto& s : sessions_) {
    cancelTimer(*s);
    ZLOG(zavotdt, 1, "removing tdt source_port %u", s->port);
  }
  sessions_.clear();
  timers_ = nullptr;
}

void Tdt::closeAll() {
  int n = 0;
  while (!sessions_.empty()) {
    closeFlow(sessions_.front().get(), false, true);
    ++n;
  }
  ZLOG(zavotdt, 1, "tdt sessions removed: %d", n);
}

uint16_t Tdt::nextClientPort() {
  lastPort_ = (lastPort_ == 0 || lastPort_ >= kLastPort) ? kFirstPort : static_cast<uint16_t>(lastPort_ + 1);
  return lastPort_;
}

void Tdt::buildHeaders(Session& s, size_t payloadLen) {
  uint8_t* p = s.packet;
  const uint16_t total = static_cast<uint16_t>(kHeaderTotal + payloadLen);
  p[0] = 0x45;
  p[1] = 0;
  put16be(p + 2, total);
  put16be(p + 4, 1);
  put16be(p + 6, 0x4000);
  p[8] = 255;
  p[9] = 17;
  std::memcpy(p + 12, &kTdtClientAddress, 4);
  std::memcpy(p + 16, &s.dst, 4);
  put16be(p + 20, s.server ? kTdtPort : s.port);
  put16be(p + 22, s.server ? s.port : kTdtPort);
  put16be(p + 24, static_cast<uint16_t>(total - 20));
  put16be(p + 26, 0);
  s.packetSize = total;
}

uint64_t Tdt::sendRequest(uint32_t dst, const std::string& url, bool isGet, const uint8_t* data, size_t len,
                          bool upload, bool form, void* user, tdt_response_cb onResponse, tdt_failure_cb onFailure,
                          const tdt_timeouts* timeouts) {
  if (timers_ == nullptr) {
    ZLOG(zavotdt, 4, "can't use tdt without timer");
    return 0;
  }
  if (dst == 0) dst = kTdtDefaultServer;
  char host[32];
  const auto* a = reinterpret_cast<const uint8_t*>(&dst);
  std::snprintf(host, sizeof host, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], kTdtPort);
  const size_t urlTotal = url.size() + std::strlen(host) + (isGet ? len : 0);
  if (urlTotal >= kTdtBlockPayload) {
    ZLOG(zavotdt, 4, "URL is too long for TDT usage, total_url_length:%zu", urlTotal);
    return 0;
  }
  auto s = std::make_unique<Session>();
  s->owner = this;
  s->dst = dst;
  s->id = nextId_++;
  std::string text;
  if (isGet) {
    text = "GET " + url;
    if (data != nullptr && len > 0) text += "?" + std::string(reinterpret_cast<const char*>(data), len);
    text += std::string(" HTTP/1.1\r\nHost: ") + host + "\r\nAccept: */*\r\n\r\n";
  } else {
    text = "POST " + url + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (upload) text += form ? "Content-Type: application/x-www-form-urlencoded\r\n" : "Content-Type: application/binary\r\n";
    text += "Content-Length: " + std::to_string(len) + "\r\nAccept: */*\r\n\r\n";
    if (text.size() >= kTdtBlockPayload) {
      ZLOG(zavotdt, 4, "URL is too long for TDT usage, total_url_length:%zu", text.size());
      return 0;
    }
    if (upload) {
      s->upload = true;
      s->uploadBuf.assign(data, data + len);
    }
    const size_t room = kTdtBlockPayload - text.size();
    const size_t n = std::min(room, len);
    if (n < len) ZLOG(zavotdt, 1, "data length is too long, reducing size to %zu", n);
    if (data != nullptr) text.append(reinterpret_cast<const char*>(data), n);
    s->sent = n;
  }
  if (text.size() > kTdtBlockPayload) {
    ZLOG(zavotdt, 4, "URL is too long for TDT usage, total_url_length:%zu", text.size());
    return 0;
  }
  s->port = nextClientPort();
  std::memcpy(s->packet + kHeaderTotal, text.data(), text.size());
  buildHeaders(*s, text.size());
  s->onResponse = onResponse;
  s->onFailure = onFailure;
  s->user = user;
  if (timeouts != nullptr) s->to = *timeouts;
  if (s->to.data_block_timeout_ms == 0) s->to.data_block_timeout_ms = 800;
  if (s->to.final_block_timeout_ms == 0) s->to.final_block_timeout_ms = 800;
  if (s->to.response_timeout_ms == 0) s->to.response_timeout_ms = 3000;
  Session& ref = *s;
  sessions_.push_front(std::move(s));
  ZLOG(zavotdt, 1, "TDT session %p, send request on port %u", static_cast<void*>(&ref), ref.port);
  const uint64_t id = ref.id;
  sendData(ref, 0, true, false);
  return id;
}

void Tdt::buildNextBlock(Session& s) {
  std::memset(s.packet, 0, sizeof s.packet);
  const size_t n = std::min(s.uploadBuf.size() - s.sent, kTdtBlockPayload);
  if (n > 0) std::memcpy(s.packet + kHeaderTotal, s.uploadBuf.data() + s.sent, n);
  s.sent += n;
  buildHeaders(s, n);
}

void Tdt::armTimer(Session& s, uint32_t ms) {
  s.timer = timer_add(timers_, &Tdt::timeoutCb, &s, ms / 1000, (ms % 1000) * 1000, false);
}

void Tdt::cancelTimer(Session& s) {
  if (s.timer != 0 && timers_ != nullptr) timer_cancel(timers_, s.timer);
  s.timer = 0;
}

void Tdt::sendData(Session& s, uint16_t block, bool isData, bool cancel) {
  uint8_t* h = s.packet + kIpUdp;
  h[0] = 1;
  std::memcpy(h + 2, &block, 2);  // little-endian on the wire
  h[4] = isData ? 1 : 0;
  if (isData) {
    const bool final = !s.upload || s.sent >= s.uploadBuf.size();
    h[1] = final ? 1 : 0;
    s.sendState = final ? 2 : 1;
  }
  if (cancel) cancelTimer(s);
  const bool udp = ctx_->ssl == nullptr || !ctx_->ssl->isTcp();
  uint32_t ms = s.to.response_timeout_ms;
  if (!s.server && isData && s.upload && udp) ms = h[1] ? s.to.final_block_timeout_ms : s.to.data_block_timeout_ms;
  armTimer(s, ms);
  put16be(s.packet + 4, 1);
  s.packet[10] = s.packet[11] = 0;
  const uint16_t ck = tdt_net_cksum(s.packet, 20);
  std::memcpy(s.packet + 10, &ck, 2);
  uint8_t msg[TUNNEL_HEADER_SIZE + kTdtMaxPacket];
  tunnel_msg_header th{TUNNEL_MSG_TYPE_DATA, 0, static_cast<uint32_t>(s.packetSize)};
  std::memcpy(msg, &th, sizeof th);
  std::memcpy(msg + TUNNEL_HEADER_SIZE, s.packet, s.packetSize);
  if (tunnel_send_encapsulated(ctx_, msg, static_cast<uint32_t>(TUNNEL_HEADER_SIZE + s.packetSize)) != 0) {
    ZLOG(zavotdt, 3, "Error writing to remote!");
  }
}

Tdt::Route Tdt::route(const uint8_t* p, size_t len) {
  if (len < 20 || (p[0] >> 4) != 4) return Route::notTdt;
  uint32_t dst;
  std::memcpy(&dst, p + 16, 4);
  if (dst != kTdtClientAddress) return Route::notTdt;
  if (len <= 27 || p[9] != 17) return Route::drop;
  if (get16be(p + 20) == kTdtPort) return Route::client;
  if (get16be(p + 22) == kTdtPort) return Route::server;
  return Route::drop;
}

void Tdt::handleClient(const uint8_t* pkt, size_t len) {
  if (timers_ == nullptr || len < kHeaderTotal) return;
  const uint16_t port = get16be(pkt + 22);
  for (auto& s : sessions_) {
    if (!s->server && s->port == port) return receive(*s, pkt, len);
  }
  ZLOG(zavotdt, 2, "tdt_got_response no session");
}

void Tdt::handleServer(const uint8_t* pkt, size_t len) {
  if (timers_ == nullptr || len < kHeaderTotal) return;
  const uint16_t port = get16be(pkt + 20);
  for (auto& s : sessions_) {
    if (s->server && s->port == port) return receive(*s, pkt, len);
  }
  ZLOG(zavotdt, 1, "new request session");
  auto s = std::make_unique<Session>();
  s->owner = this;
  s->server = true;
  s->id = nextServerId_++;
  s->port = port;
  s->to = {800, 800, 3000};
  buildHeaders(*s, 0);
  Session& ref = *s;
  sessions_.push_front(std::move(s));
  receive(ref, pkt, len);
}

void Tdt::receive(Session& s, const uint8_t* pkt, size_t len) {
  // The block's data: the UDP length minus the UDP and block headers, never
  // beyond what arrived.
  const size_t udpLen = get16be(pkt + 24);
  if (udpLen < 13 || 20 + udpLen > len) {
    ZLOG(zavotdt, 3, "TDT packet with a bad UDP length %zu (%zu bytes)", udpLen, len);
    return;
  }
  uint16_t block;
  std::memcpy(&block, pkt + 30, 2);
  const bool isData = pkt[32] != 0;
  if (!isData && s.upload) return onAck(s, block);
  if (!isData) return;  // an acknowledgement of a request that uploads nothing
  onBlock(s, block, pkt[29] != 0, pkt + kHeaderTotal, udpLen - 13);
}

void Tdt::onAck(Session& s, uint16_t block) {
  const uint16_t e = static_cast<uint16_t>(s.nextBlock + 1);
  if (block > e) {
    ZLOG(zavotdt, 1, "got block num:%d, expecting block num:%d", block, e);
    return;
  }
  if (block < e) {
    ZLOG(zavotdt, 1, "got ack for previous block (ignore)- num:%d, expecting block num:%d", block, e);
    return;
  }
  if (s.sendState == 2) {
    if (s.server) {
      ZLOG(zavotdt, 1, "got final ack num:%d, timer:%d", block, s.timer);
      return closeFlow(&s, true, true);
    }
    ZLOG(zavotdt, 1, "got final empty ack, waiting for response num:%d, timer:%d", block, s.timer);
    s.sendState = 3;
    s.expected = 0;
    cancelTimer(s);
    armTimer(s, s.to.response_timeout_ms);
    return;
  }
  s.expected = 0;
  s.nextBlock = e;
  s.retries = 0;
  buildNextBlock(s);
  sendData(s, e, true, true);
}

void Tdt::onBlock(Session& s, uint16_t block, bool final, const uint8_t* data, size_t n) {
  if (s.server && (s.async || s.upload)) {
    // The request is being served: a repeat of its final block (our
    // acknowledgement got lost) is acknowledged again, never served twice.
    if (final && s.async) {
      buildHeaders(s, 0);
      sendData(s, static_cast<uint16_t>(block + 1), false, true);
      cancelTimer(s);
    }
    return;
  }
  const uint16_t x = s.expected;
  if (block == x) {
    if (s.received.size() + n > kTdtMaxMessage) {
      ZLOG(zavotdt, 3, "TDT %s session %p, data too big, cant write data", s.server ? "server" : "client",
           static_cast<void*>(&s));
      return closeFlow(&s, false, true);
    }
    s.received.insert(s.received.end(), data, data + n);
    // Acknowledgements are bare headers.
    buildHeaders(s, 0);
    if (!final) {
      s.expected = static_cast<uint16_t>(x + 1);
      sendData(s, s.expected, false, true);
      return;
    }
    sendData(s, static_cast<uint16_t>(block + 1), false, true);
    cancelTimer(s);
    if (s.server) {
      std::optional<std::string> answer;
      const std::string request(s.received.begin(), s.received.end());
      if (asyncServer_) {
        answer = asyncServer_(s.id, request);
      } else if (server_) {
        answer = server_(request);
      }
      if (!answer) {
        if (s.async) return;  // stays open until its response comes
        return closeFlow(&s, true, false);
      }
      startResponse(s, std::move(*answer));
      return;
    }
    // The body is followed by a zero byte so callbacks may read it as text
    // (appended first: appending later could move the buffer).
    const size_t total = s.received.size();
    s.received.push_back(0);
    const char* text = reinterpret_cast<const char*>(s.received.data());
    const char* body = text;
    size_t bodyLen = total;
    const std::string_view sv(text, total);
    if (const auto pos = sv.find("\r\n\r\n"); pos != std::string_view::npos) {
      body = text + pos + 4;
      bodyLen = total - pos - 4;
    } else {
      ZLOG(zavotdt, 1, "no delimiter! probably protobuf response");
    }
    if (s.onResponse != nullptr) s.onResponse(s.user, body, bodyLen);
    return closeFlow(&s, true, false);
  }
  if (static_cast<uint16_t>(block + 1) == x) {
    ZLOG(zavotdt, 1, "TDT %s: duplicated block - resend ack", s.server ? "server" : "client");
    sendData(s, x, false, true);
    return;
  }
  ZLOG(zavotdt, 1, "%s session %p, got wrong block, ignore it! got:%d, expecting:%d", s.server ? "server" : "client",
       static_cast<void*>(&s), block, x);
}

Tdt::Session* Tdt::findServer(uint64_t id) {
  for (auto& s : sessions_)
    if (s->server && s->id == id) return s.get();
  return nullptr;
}

void Tdt::setAsync(uint64_t session, bool on) {
  if (Session* s = findServer(session)) s->async = on;
}

bool Tdt::sendResponse(uint64_t session, std::string response) {
  Session* s = timers_ != nullptr ? findServer(session) : nullptr;
  if (s == nullptr) {
    ZLOG(zavotdt, 2, "TDT server session %llu is gone, dropping its response (%zu bytes)",
         static_cast<unsigned long long>(session), response.size());
    return false;
  }
  startResponse(*s, std::move(response));
  return true;
}

void Tdt::startResponse(Session& s, std::string response) {
  s.nextBlock = 0;
  s.sendState = 0;
  s.sent = 0;
  s.upload = true;
  s.uploadBuf.assign(response.begin(), response.end());
  buildNextBlock(s);
  sendData(s, 0, true, false);
}

void Tdt::timeoutCb(timer_set*, void* arg) {
  auto* s = static_cast<Session*>(arg);
  s->timer = 0;
  s->owner->handleTimeout(*s);
}

void Tdt::handleTimeout(Session& s) {
  if (!s.upload) {
    ZLOG(zavotdt, 2, "tdt %s remote response timeout expired, free entry for port %u", s.server ? "server" : "client",
         s.port);
    return closeFlow(&s, false, false);
  }
  if (++s.retries >= 4) {
    ZLOG(zavotdt, 3, "TDT %s, session %p: reached max retries (%d) - end flow", s.server ? "server" : "client",
         static_cast<void*>(&s), 3);
    return closeFlow(&s, false, false);
  }
  if (!s.server && !s.received.empty()) {
    sendData(s, s.expected, false, false);
  } else if (!s.server && s.sendState == 3) {
    armTimer(s, s.to.response_timeout_ms);
  } else {
    sendData(s, s.nextBlock, true, false);
  }
}

void Tdt::closeFlow(Session* s, bool success, bool cancel) {
  if (s == nullptr || timers_ == nullptr) return;
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& p) { return p.get() == s; });
  if (it == sessions_.end()) return;
  if (cancel) cancelTimer(*s);
  else if (s->timer != 0) cancelTimer(*s);
  auto owned = std::move(*it);
  sessions_.erase(it);
  if (!success && owned->onFailure != nullptr) owned->onFailure(owned->user);
}

}  // namespace zavo::zavolib
