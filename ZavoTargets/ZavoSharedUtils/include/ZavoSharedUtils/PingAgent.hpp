#pragma once
// PingAgent: does a target answer an ICMP echo request within a time-out,
// when the requests leave from a given local address? It drives a
// SimplePing, sends one request at once and then one per interval (a second)
// until a reply arrives, and answers true for the first valid reply, false on
// a pinger failure or when the time-out expires. Owners use one agent per
// request.
//
// All its work runs on the scheduler given at creation (the process's main
// queue by default), which also carries the pinger's events.
#include <zavo/dispatch/dispatch.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZavoSharedUtils/SimplePing.hpp"

namespace zavo {

struct SimplePingResponse {
  enum class Kind { start, sent, received, sendFailed, unexpectedPacket, failed };
  Kind kind;
  std::string address;                  // start
  std::vector<std::uint8_t> packet;     // sent, received, sendFailed, unexpectedPacket
  std::uint16_t sequenceNumber = 0;     // sent, received, sendFailed
  std::optional<PingError> error;       // sendFailed, failed
  std::string description() const;
};

class PingAgent final : public SimplePingDelegate, public std::enable_shared_from_this<PingAgent> {
 public:
  using Handler = std::function<void(const SimplePingResponse&)>;
  using Completion = std::function<void(bool)>;

  static std::shared_ptr<PingAgent> create(
      std::shared_ptr<dispatch::Scheduler> mainQueue = dispatch::Queue::main(),
      dispatch::Duration sendInterval = std::chrono::seconds(1));
  ~PingAgent() override;

  // Callable from any thread; `completion` runs exactly once, on the main
  // queue, with the answer. `timeout` is in seconds.
  void performPing(const std::string& target, const std::optional<std::string>& interfaceIP, double timeout,
                   Completion completion);

  // The steps, on the main queue.
  void startPing(const std::string& target, const std::optional<std::string>& interfaceIP, Handler handler);
  void sendPing();
  void startTimer();
  void stop();
  bool isStarted() const { return pinger_ != nullptr; }

  // SimplePingDelegate
  void simplePingDidStartWithAddress(SimplePing&, const std::vector<std::uint8_t>& address) override;
  void simplePingDidFailWithError(SimplePing&, const PingError& error) override;
  void simplePingDidSendPacket(SimplePing&, const std::vector<std::uint8_t>& packet, std::uint16_t seq) override;
  void simplePingDidFailToSendPacket(SimplePing&, const std::vector<std::uint8_t>& packet, std::uint16_t seq,
                                     const PingError& error) override;
  void simplePingDidReceivePingResponsePacket(SimplePing&, const std::vector<std::uint8_t>& packet,
                                              std::uint16_t seq) override;
  void simplePingDidReceiveUnexpectedPacket(SimplePing&, const std::vector<std::uint8_t>& packet) override;

 private:
  struct Private {};

 public:
  PingAgent(Private, std::shared_ptr<dispatch::Scheduler> mainQueue, dispatch::Duration sendInterval);

 private:
  void report(const SimplePingResponse& response);

  std::shared_ptr<dispatch::Scheduler> mainQueue_;
  dispatch::Duration sendInterval_;
  std::shared_ptr<SimplePing> pinger_;
  Handler handler_;
  dispatch::Timer sendTimer_;
};

}  // namespace zavo
