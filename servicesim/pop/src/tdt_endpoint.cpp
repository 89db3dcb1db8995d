#include <zavo/servicesim/tdt_endpoint.hpp>

#include <spdlog/spdlog.h>

namespace zavo::servicesim {

namespace {
constexpr uint64_t kClientRoleBit = 1ull << 48;
constexpr std::chrono::milliseconds kReorderFallback{200};
}  // namespace

TdtEndpoint::TdtEndpoint(SendFn send, Handler handler) : TdtEndpoint(std::move(send), std::move(handler), Options{}) {}

TdtEndpoint::TdtEndpoint(SendFn send, Handler handler, Options opts)
    : send_(std::move(send)), handler_(std::move(handler)), opts_(opts) {}

tdt::Packet TdtEndpoint::header(const Session& s) const {
  tdt::Packet p;
  p.src = s.popAddr;
  p.dst = tdt::kClientAddr;
  p.srcPort = s.popPort;
  p.dstPort = s.peerPort;
  return p;
}

void TdtEndpoint::onPacket(std::span<const uint8_t> ip, SteadyTime now) {
  tdt::ParseError err;
  auto p = tdt::parse(ip, &err);
  if (!p) {
    ++stats_.malformed;
    spdlog::debug("tdt: malformed packet ({} bytes, error {})", ip.size(), static_cast<int>(err));
    return;
  }
  if (faults_.dropIn > 0) {
    --faults_.dropIn;
    ++stats_.droppedIn;
    return;
  }
  ++stats_.packetsIn;
  Key key;
  if (p->dstPort == tdt::kServicePort) {
    key = (static_cast<uint64_t>(p->srcPort) << 32) | p->dst;
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
      if (!p->isData) {
        ++stats_.ignoredBlocks;
        return;
      }
      Session s;
      s.server = true;
      s.popAddr = p->dst;
      s.popPort = tdt::kServicePort;
      s.peerPort = p->srcPort;
      it = sessions_.emplace(key, std::move(s)).first;
    }
  } else if (p->srcPort == tdt::kServicePort) {
    key = kClientRoleBit | p->dstPort;
    if (!sessions_.count(key)) {
      ++stats_.ignoredBlocks;
      return;
    }
  } else {
    ++stats_.ignoredBlocks;
    return;
  }
  Session& s = sessions_.at(key);
  if (p->isData)
    handleData(key, s, *p, now);
  else
    handleAck(key, s, *p, now);
}

void TdtEndpoint::handleData(Key key, Session& s, const tdt::Packet& p, SteadyTime now) {
  if (!s.server && s.sending && s.finalInFlight) {
    // The answer's first block also tells that our final block arrived.
    s.sending = false;
    s.awaitingResponse = true;
    s.expected = 0;
  }
  if (s.server && s.sending) {
    if (static_cast<uint16_t>(p.block + 1) == s.expected) {
      ++stats_.duplicatesAcked;
      sendAck(s, s.expected, now);
    } else {
      ++stats_.ignoredBlocks;
    }
    return;
  }
  if (p.block == s.expected && !s.receivedAll) {
    if (s.received.size() + p.payload.size() > tdt::kMaxMessage) {
      spdlog::warn("tdt: message over {} bytes from port {}, session dropped", tdt::kMaxMessage, s.peerPort);
      finish(key, false, "message too big");
      return;
    }
    s.received.append(p.payload.begin(), p.payload.end());
    s.expected = static_cast<uint16_t>(p.block + 1);
    s.retries = 0;
    sendAck(s, s.expected, now);
    if (!p.isFinal) {
      s.deadline = now + opts_.blockTimeout;
      return;
    }
    s.receivedAll = true;
    s.deadline.reset();
    if (!s.server) {
      std::string error;
      auto resp = parseResponse(s.received, &error);
      auto done = std::move(s.done);
      sessions_.erase(key);
      if (done) done(resp, resp ? std::string() : error);
      return;
    }
    std::string error;
    auto req = parseRequest(s.received, &error);
    std::optional<HttpResponse> resp;
    if (!req) {
      spdlog::warn("tdt: undecodable request from port {}: {}", s.peerPort, error);
      resp = HttpResponse{400, "text/plain", "bad request\n"};
    } else {
      req->localAddress = s.popAddr;
      resp = handler_(*req);
    }
    ++stats_.requestsHandled;
    if (!resp) {  // muted: acknowledged, never answered
      sessions_.erase(key);
      return;
    }
    s.out = buildResponse(*resp);
    s.outSent = 0;
    s.nextBlock = 0;
    sendBlock(s, now);
  } else if (static_cast<uint16_t>(p.block + 1) == s.expected) {
    ++stats_.duplicatesAcked;
    sendAck(s, s.expected, now);
    s.deadline = now + opts_.blockTimeout;
  } else {
    ++stats_.ignoredBlocks;
  }
}

void TdtEndpoint::handleAck(Key key, Session& s, const tdt::Packet& p, SteadyTime now) {
  if (!s.sending || p.block != static_cast<uint16_t>(s.nextBlock + 1)) {
    ++stats_.ignoredBlocks;
    return;
  }
  if (s.finalInFlight) {
    if (s.server) {
      finish(key, true, {});
      return;
    }
    s.sending = false;
    s.awaitingResponse = true;
    s.expected = 0;
    s.retries = 0;
    s.deadline = now + opts_.responseTimeout;
    return;
  }
  s.outSent = s.blockStart + s.blockLen;
  s.nextBlock = p.block;
  s.retries = 0;
  sendBlock(s, now);
}

void TdtEndpoint::sendBlock(Session& s, SteadyTime now) {
  s.blockStart = s.outSent;
  s.blockLen = std::min(tdt::kMaxBlockPayload, s.out.size() - s.outSent);
  s.finalInFlight = s.blockStart + s.blockLen == s.out.size();
  s.sending = true;
  tdt::Packet p = header(s);
  p.isData = true;
  p.isFinal = s.finalInFlight;
  p.block = s.nextBlock;
  p.payload.assign(s.out.begin() + static_cast<std::ptrdiff_t>(s.blockStart),
                   s.out.begin() + static_cast<std::ptrdiff_t>(s.blockStart + s.blockLen));
  emit(tdt::encode(p), false, now);
  s.deadline = now + opts_.blockTimeout;
}

void TdtEndpoint::sendAck(const Session& s, uint16_t number, SteadyTime now) {
  tdt::Packet p = header(s);
  p.isData = false;
  p.block = number;
  emit(tdt::encode(p), true, now);
}

void TdtEndpoint::emit(Bytes packet, bool isAck, SteadyTime now) {
  if (isAck && faults_.ackDelay.count() > 0) {
    delayed_.push_back({std::move(packet), now + faults_.ackDelay});
    return;
  }
  if (faults_.dropOut > 0) {
    --faults_.dropOut;
    ++stats_.droppedOut;
    return;
  }
  if (faults_.reorderOut > 0 && !reorderHeld_) {
    --faults_.reorderOut;
    reorderHeld_ = std::move(packet);
    delayed_.push_back({{}, now + kReorderFallback});  // releases it when nothing follows
    return;
  }
  int copies = 1;
  if (faults_.duplicateOut > 0) {
    --faults_.duplicateOut;
    copies = 2;
  }
  for (int i = 0; i < copies; ++i) {
    ++stats_.packetsOut;
    send_(packet);
  }
  if (reorderHeld_) {
    ++stats_.packetsOut;
    send_(std::move(*reorderHeld_));
    reorderHeld_.reset();
  }
}

void TdtEndpoint::finish(Key key, bool ok, const std::string& error) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto done = std::move(it->second.done);
  bool server = it->second.server;
  sessions_.erase(it);
  if (!ok) ++stats_.failedSessions;
  if (!server && done && !ok) done(std::nullopt, error);
}

void TdtEndpoint::tick(SteadyTime now) {
  // delayed acknowledgements and a held-back packet
  std::vector<Held> due;
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->until <= now) {
      due.push_back(std::move(*it));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& h : due) {
    if (h.packet.empty()) {
      if (reorderHeld_) {
        ++stats_.packetsOut;
        send_(std::move(*reorderHeld_));
        reorderHeld_.reset();
      }
    } else {
      ++stats_.packetsOut;
      send_(std::move(h.packet));
    }
  }
  std::vector<Key> expired;
  for (auto& [key, s] : sessions_)
    if (s.deadline && *s.deadline <= now) expired.push_back(key);
  for (Key key : expired) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) continue;
    Session& s = it->second;
    if (s.awaitingResponse && s.received.empty()) {
      spdlog::info("tdt: client session on port {} got no response", s.popPort);
      finish(key, false, "no response");
      continue;
    }
    if (++s.retries > opts_.maxRetries) {
      spdlog::info("tdt: {} session on port {} gave up after {} retries", s.server ? "server" : "client",
                   s.server ? s.peerPort : s.popPort, opts_.maxRetries);
      finish(key, false, s.awaitingResponse ? "no response" : "no acknowledgement");
      continue;
    }
    if (s.sending) {
      ++stats_.retransmits;
      tdt::Packet p = header(s);
      p.isData = true;
      p.isFinal = s.finalInFlight;
      p.block = s.nextBlock;
      p.payload.assign(s.out.begin() + static_cast<std::ptrdiff_t>(s.blockStart),
                       s.out.begin() + static_cast<std::ptrdiff_t>(s.blockStart + s.blockLen));
      emit(tdt::encode(p), false, now);
    } else if (!s.received.empty()) {
      sendAck(s, s.expected, now);
    }
    s.deadline = now + opts_.blockTimeout;
  }
}

std::optional<SteadyTime> TdtEndpoint::nextDeadline() const {
  std::optional<SteadyTime> best;
  auto take = [&](SteadyTime t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& [k, s] : sessions_)
    if (s.deadline) take(*s.deadline);
  for (const auto& h : delayed_) take(h.until);
  return best;
}

bool TdtEndpoint::request(const std::string& method, const std::string& target, const std::string& contentType,
                          const std::string& body, ResponseFn done, SteadyTime now) {
  std::string text = buildRequest(method, target, formatIpv4(tdt::kClientAddr) + ":5050", contentType, body);
  if (text.size() > tdt::kMaxMessage) return false;
  uint16_t port = 0;
  for (int i = 0; i <= opts_.lastClientPort - opts_.firstClientPort; ++i) {
    lastPort_ = (lastPort_ < opts_.firstClientPort || lastPort_ >= opts_.lastClientPort)
                    ? opts_.firstClientPort
                    : static_cast<uint16_t>(lastPort_ + 1);
    if (!sessions_.count(kClientRoleBit | lastPort_)) {
      port = lastPort_;
      break;
    }
  }
  if (port == 0) return false;
  Session s;
  s.server = false;
  s.popAddr = tdt::kDefaultPopAddr;
  s.popPort = port;
  s.peerPort = tdt::kServicePort;
  s.out = std::move(text);
  s.done = std::move(done);
  auto& ref = sessions_.emplace(kClientRoleBit | port, std::move(s)).first->second;
  sendBlock(ref, now);
  return true;
}

}  // namespace zavo::servicesim
