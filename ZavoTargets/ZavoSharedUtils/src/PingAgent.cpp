#include "ZavoSharedUtils/PingAgent.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace lvl = spdlog::level;

namespace {

constexpr const char* kFile = "PingAgent";

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  detail::logTagged(level, kFile, function, msg);
}

// Numeric text of a socket address; "?" when it has none.
std::string numericHost(const std::vector<std::uint8_t>& address) {
  if (address.size() < sizeof(sockaddr)) return "?";
  char host[1025];
  auto* sa = reinterpret_cast<const sockaddr*>(address.data());
  if (::getnameinfo(sa, static_cast<socklen_t>(address.size()), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return host;
}

// What one request shares between its start work, its result step and its
// time-out: the completion runs exactly once.
struct Request {
  bool completed = false;
  PingAgent::Completion completion;
  dispatch::Timer timeout;

  void finish(bool result) {
    if (completed) return;
    completed = true;
    timeout.cancel();
    auto c = std::move(completion);
    completion = nullptr;
    if (c) c(result);
  }
};

}  // namespace

std::string SimplePingResponse::description() const {
  switch (kind) {
    case Kind::start: return "Ping started with IP address: " + address;
    case Kind::sent: return "Packet sent #sequence: " + std::to_string(sequenceNumber);
    case Kind::received: return "Response received #sequence: " + std::to_string(sequenceNumber);
    case Kind::sendFailed:
      return "Error Send Failed #sequence: " + std::to_string(sequenceNumber) +
             " Error: " + (error ? error->localizedDescription() : "");
    case Kind::unexpectedPacket: return "unexpectedPacket:";
    case Kind::failed: return "Operation Error: " + (error ? error->localizedDescription() : "");
  }
  return {};
}

std::shared_ptr<PingAgent> PingAgent::create(std::shared_ptr<dispatch::Scheduler> mainQueue,
                                             dispatch::Duration sendInterval) {
  if (!mainQueue) throw std::invalid_argument("PingAgent needs a main queue");
  if (sendInterval <= dispatch::Duration::zero()) throw std::invalid_argument("PingAgent: interval must be positive");
  return std::make_shared<PingAgent>(Private{}, std::move(mainQueue), sendInterval);
}

PingAgent::PingAgent(Private, std::shared_ptr<dispatch::Scheduler> mainQueue, dispatch::Duration sendInterval)
    : mainQueue_(std::move(mainQueue)), sendInterval_(sendInterval) {}

PingAgent::~PingAgent() { stop(); }

void PingAgent::performPing(const std::string& target, const std::optional<std::string>& interfaceIP, double timeout,
                            Completion completion) {
  auto request = std::make_shared<Request>();
  request->completion = std::move(completion);
  std::weak_ptr<PingAgent> weak = weak_from_this();

  auto onTimeout = [request, weak] {
    if (request->completed) return;
    log(lvl::trace, "performPing", "[Ping Agent] Ping timed out");
    if (auto agent = weak.lock()) agent->stop();
    request->finish(false);
  };
  auto resultStep = [request, weak](bool result) {
    if (request->completed) return;
    if (auto agent = weak.lock()) agent->stop();
    log(lvl::trace, "performPing", std::string("[Ping Agent] Ping Res:") + (result ? "Succeeded" : "Failed"));
    request->finish(result);
  };
  auto startWork = [request, weak, target, interfaceIP, resultStep] {
    auto agent = weak.lock();
    if (!agent) {
      log(lvl::warn, "performPing", "[Ping Agent] no self - return false");
      request->finish(false);
      return;
    }
    agent->startPing(target, interfaceIP, [resultStep](const SimplePingResponse& r) {
      if (r.kind == SimplePingResponse::Kind::received) resultStep(true);
      else if (r.kind == SimplePingResponse::Kind::failed) resultStep(false);
    });
  };

  // A negative or NaN time-out counts as none at all.
  const double seconds = timeout > 0 ? timeout : 0;
  const auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
  mainQueue_->schedule(std::move(startWork));
  // The timer holds the request until it fires or the result cancels it.
  request->timeout = mainQueue_->scheduleAfter(delay, std::move(onTimeout));
}

void PingAgent::startPing(const std::string& target, const std::optional<std::string>& interfaceIP, Handler handler) {
  log(lvl::trace, __func__, "[Ping Agent] start simple ping");
  handler_ = std::move(handler);
  if (pinger_) pinger_->stop();
  pinger_ = SimplePing::create(target, mainQueue_->executor());
  if (interfaceIP) pinger_->sourceIPAddress = interfaceIP;
  pinger_->delegate = weak_from_this();
  pinger_->start();
}

void PingAgent::sendPing() {
  log(lvl::trace, __func__, "[Ping Agent] send ping");
  if (pinger_ && pinger_->hostAddress()) pinger_->sendPingWithData(std::nullopt);
}

void PingAgent::startTimer() {
  log(lvl::trace, __func__, "[Ping Agent] scheduled timer for ping");
  sendTimer_.cancel();
  std::weak_ptr<PingAgent> weak = weak_from_this();
  sendTimer_ = mainQueue_->scheduleRepeating(sendInterval_, [weak] {
    if (auto agent = weak.lock()) agent->sendPing();
  });
  sendPing();  // the first request leaves at once
}

void PingAgent::stop() {
  log(lvl::trace, __func__, "[Ping Agent] Ping stop");
  if (pinger_) {
    auto pinger = std::move(pinger_);
    pinger->stop();
  }
  sendTimer_.cancel();
  sendTimer_ = dispatch::Timer();
  handler_ = nullptr;
}

void PingAgent::report(const SimplePingResponse& response) {
  if (auto h = handler_) h(response);
}

void PingAgent::simplePingDidStartWithAddress(SimplePing&, const std::vector<std::uint8_t>& address) {
  SimplePingResponse r{SimplePingResponse::Kind::start, numericHost(address), {}, 0, std::nullopt};
  report(r);
  startTimer();
}

void PingAgent::simplePingDidFailWithError(SimplePing&, const PingError& error) {
  report(SimplePingResponse{SimplePingResponse::Kind::failed, {}, {}, 0, error});
  stop();
}

void PingAgent::simplePingDidSendPacket(SimplePing&, const std::vector<std::uint8_t>& packet, std::uint16_t seq) {
  report(SimplePingResponse{SimplePingResponse::Kind::sent, {}, packet, seq, std::nullopt});
}

void PingAgent::simplePingDidFailToSendPacket(SimplePing&, const std::vector<std::uint8_t>& packet, std::uint16_t seq,
                                              const PingError& error) {
  report(SimplePingResponse{SimplePingResponse::Kind::sendFailed, {}, packet, seq, error});
}

void PingAgent::simplePingDidReceivePingResponsePacket(SimplePing&, const std::vector<std::uint8_t>& packet,
                                                       std::uint16_t seq) {
  report(SimplePingResponse{SimplePingResponse::Kind::received, {}, packet, seq, std::nullopt});
}

void PingAgent::simplePingDidReceiveUnexpectedPacket(SimplePing&, const std::vector<std::uint8_t>& packet) {
  report(SimplePingResponse{SimplePingResponse::Kind::unexpectedPacket, {}, packet, 0, std::nullopt});
}

}  // namespace zavo
