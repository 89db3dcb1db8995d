#pragma once
// The PoP's block transport, both roles, driven by received packets and by an
// explicit clock (tick), so that tests run it on virtual time:
//  - server role: answers the client's requests (to 169.254.254.253:5050 or
//    any other PoP-side address) block by block, stop-and-wait;
//  - client role: sends the PoP's own requests to the client's in-tunnel
//    server (169.254.1.3:5050) and collects the answer.
// Fault injection acts on the packets this endpoint sends and receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <zavo/servicesim/http_text.hpp>
#include <zavo/servicesim/tdt.hpp>

namespace zavo::servicesim {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TdtFaultPlan {
  unsigned dropOut = 0;       // drop the next N packets the PoP sends
  unsigned dropIn = 0;        // ignore the next N packets the client sends
  unsigned duplicateOut = 0;  // send the next N packets twice
  unsigned reorderOut = 0;    // hold each of the next N packets back and send it after the one that follows
  std::chrono::milliseconds ackDelay{0};  // delay every acknowledgement the PoP sends
};

struct TdtStats {
  uint64_t packetsIn = 0, packetsOut = 0;
  uint64_t requestsHandled = 0, retransmits = 0, duplicatesAcked = 0, ignoredBlocks = 0;
  uint64_t droppedOut = 0, droppedIn = 0, failedSessions = 0, malformed = 0;
};

class TdtEndpoint {
 public:
  using SendFn = std::function<void(Bytes ipPacket)>;
  // Server role: the answer to a request, or nullopt to give none (muted).
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  // Client role: the client's answer, or nullopt with the reason.
  using ResponseFn = std::function<void(std::optional<HttpResponse>, const std::string& error)>;

  struct Options {
    std::chrono::milliseconds blockTimeout{3000};  // wait for an acknowledgement or the next block
    int maxRetries = 3;
    uint16_t firstClientPort = 20000;  // ports of the PoP's own requests
    uint16_t lastClientPort = 29999;
    // How long the client may take to answer one of our requests once it
    // has acknowledged it (its speed test answers after the test, 10-20 s).
    std::chrono::milliseconds responseTimeout{60000};
  };

  TdtEndpoint(SendFn send, Handler handler);
  TdtEndpoint(SendFn send, Handler handler, Options opts);

  // An IPv4 packet from the client that isTdtPacket() accepted.
  void onPacket(std::span<const uint8_t> ip, SteadyTime now);
  // Runs the timers that are due.
  void tick(SteadyTime now);
  std::optional<SteadyTime> nextDeadline() const;

  // Sends a request to the client's in-tunnel server. Returns false when the
  // text does not fit the block transport.
  bool request(const std::string& method, const std::string& target, const std::string& contentType,
               const std::string& body, ResponseFn done, SteadyTime now);

  TdtFaultPlan& faults() { return faults_; }
  const TdtStats& stats() const { return stats_; }
  size_t openSessions() const { return sessions_.size(); }

 private:
  struct Session {
    bool server = true;          // PoP answers (server role) or asks (client role)
    uint32_t popAddr = 0;        // the PoP-side address of this exchange
    uint16_t popPort = 0;        // 5050 in the server role, our own port in the client role
    uint16_t peerPort = 0;       // the client's port
    // receiving
    uint16_t expected = 0;
    std::string received;
    bool receivedAll = false;
    // sending
    std::string out;
    size_t outSent = 0;          // bytes placed in blocks so far
    uint16_t nextBlock = 0;      // number of the block in flight
    size_t blockStart = 0, blockLen = 0;
    bool sending = false, finalInFlight = false, awaitingResponse = false;
    int retries = 0;
    std::optional<SteadyTime> deadline;
    ResponseFn done;
  };
  using Key = uint64_t;  // peer port << 32 | pop address (server) ; our port (client)
  struct Held {
    Bytes packet;
    SteadyTime until;
  };

  void handleData(Key key, Session& s, const tdt::Packet& p, SteadyTime now);
  void handleAck(Key key, Session& s, const tdt::Packet& p, SteadyTime now);
  void sendBlock(Session& s, SteadyTime now);
  void sendAck(const Session& s, uint16_t number, SteadyTime now);
  void emit(Bytes packet, bool isAck, SteadyTime now);
  void finish(Key key, bool ok, const std::string& error);
  tdt::Packet header(const Session& s) const;

  SendFn send_;
  Handler handler_;
  Options opts_;
  std::map<Key, Session> sessions_;
  uint16_t lastPort_ = 0;
  TdtFaultPlan faults_;
  TdtStats stats_;
  std::optional<Bytes> reorderHeld_;
  std::vector<Held> delayed_;
};

}  // namespace zavo::servicesim
