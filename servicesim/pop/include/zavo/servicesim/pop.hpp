#pragma once
// One simulated PoP: its DTLS and TLS servers, the tunnel sessions on them,
// the tunnel commands, the block-transport routes with scripted answers, and
// the forwarding of data messages to and from a TUN device. Everything runs on
// one io_context thread; other threads go through Simulator.
#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <set>

#include <zavo/servicesim/scenario.hpp>
#include <zavo/servicesim/secure_channel.hpp>
#include <zavo/servicesim/tdt_endpoint.hpp>

namespace zavo::servicesim {

class Pop;

// Command ids the PoP sends or answers (names as in the schema).
namespace cmd {
constexpr int echo = 0, keepalive = 11, get_info = 12, set_inactivity_timeout = 13, pmtud_test = 15,
              reconnect = 9, register_vpn_client = 20, disconnect = 22, configuration_update = 24,
              report_never_off_bypass = 25;
constexpr int request = 0, response = 1;
}  // namespace cmd

class PopSession : public ChannelHandler, public std::enable_shared_from_this<PopSession> {
 public:
  PopSession(Pop& pop, uint64_t id, std::shared_ptr<Channel> ch);
  void start();

  void onMessage(const Frame& f) override;
  void onClosed(const std::string& why) override;

  uint64_t id() const { return id_; }
  bool open() const { return open_; }
  uint32_t assignedV4() const { return addr_; }
  // Sends a tunnel message (numbered); nothing when muted or closed.
  void send(MsgType type, std::span<const uint8_t> payload);
  // A command request to the client; returns its correlation id.
  uint32_t pushCommand(int commandId, const std::string& payloadType, const nlohmann::json& payload);
  // A request to the client's in-tunnel server; `done` gets the answer or an error.
  bool callClient(const std::string& method, const std::string& target, const std::string& contentType,
                  const std::string& body, TdtEndpoint::ResponseFn done);
  void deliverFromTun(std::span<const uint8_t> packet);

  void setMuted(bool on) { muted_ = on; }
  bool muted() const { return muted_; }
  void close() { ch_->close(); }
  void drop() { ch_->abandon(); }
  bool reset() { return ch_->sendReset(); }
  TdtFaultPlan& faults() { return tdt_.faults(); }
  AuthSession& authSession() { return auth_; }

  nlohmann::json describe() const;   // for the control socket
  nlohmann::json journal() const;    // what the client sent: commands, requests, reports

 private:
  void onCommand(const Frame& f);
  void onData(const Frame& f);
  std::optional<HttpResponse> route(const HttpRequest& r);
  Bytes registrationAnswer();
  void sendCommand(int id, int type, uint32_t corr, const Bytes* payload);
  void armTdtTimer();
  void note(const std::string& kind, nlohmann::json detail);

  Pop& pop_;
  uint64_t id_;
  std::shared_ptr<Channel> ch_;
  TdtEndpoint tdt_;
  boost::asio::steady_timer tdtTimer_;
  SequenceCounter seq_;
  uint32_t addr_ = 0;
  bool open_ = true, muted_ = false;
  std::string closedWhy_;
  std::string registeredBy_;  // "command", "ut_register", "register"
  bool anonymousAuth_ = false;
  std::optional<uint32_t> inactivityTimeout_;
  uint32_t nextCorr_ = 5000;
  std::map<uint32_t, int> pending_;  // correlation id -> command id
  uint64_t msgsIn_ = 0, msgsOut_ = 0, dataToTun_ = 0, dataFromTun_ = 0, spoofed_ = 0, badCommands_ = 0;
  std::deque<nlohmann::json> journal_;
  AuthSession auth_;  // the login progress of this tunnel
  uint64_t revisionChecks_ = 0, downloads_ = 0;
  nlohmann::json lastClientRevision_, lastServed_;  // null until the first check / download
  std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
};

class Pop {
 public:
  Pop(boost::asio::io_context& io, const PopSpec& spec, std::shared_ptr<Scenario> scenario, const TlsSettings& tls,
      std::function<uint64_t()> nextSessionId, std::shared_ptr<Services> services);
  ~Pop();

  const PopSpec& spec() const { return spec_; }
  Scenario& scenario() { return *scenario_; }
  Services& services() { return *services_; }
  boost::asio::io_context& io() { return io_; }
  std::vector<uint16_t> udpPorts() const;
  std::vector<uint16_t> tcpPorts() const;
  std::vector<std::shared_ptr<PopSession>> sessions() const;
  std::shared_ptr<PopSession> session(uint64_t id) const;
  nlohmann::json describe() const;
  void setDnsResponder(DnsResponder r);
  void setDnsDelay(std::chrono::milliseconds d);
  // The same for the UDP front on one port only (after the setters above).
  void setDnsResponder(uint16_t port, DnsResponder r);
  void setDnsDelay(uint16_t port, std::chrono::milliseconds d);

  // Session hooks.
  uint32_t allocateAddress();
  void releaseAddress(uint32_t a);
  void sessionClosed(uint64_t id);
  void writeToTun(std::span<const uint8_t> packet);
  bool hasTun() const { return tun_ != nullptr; }

 private:
  void readTun();

  boost::asio::io_context& io_;
  PopSpec spec_;
  std::shared_ptr<Scenario> scenario_;
  std::function<uint64_t()> nextId_;
  std::shared_ptr<Services> services_;
  std::vector<std::unique_ptr<DtlsServer>> dtls_;
  std::vector<std::unique_ptr<TlsServer>> tls_;
  std::map<uint64_t, std::shared_ptr<PopSession>> sessions_;
  uint32_t poolNet_ = 0;
  int poolPrefix_ = 24;
  std::set<uint32_t> used_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> tun_;
  std::array<uint8_t, 65536> tunBuf_{};
};

}  // namespace zavo::servicesim
