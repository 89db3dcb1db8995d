// TDT: HTTP/1.1 requests and answers inside the tunnel, in numbered blocks of
// at most 767 bytes carried in synthetic IPv4/UDP packets between
// 169.254.1.3 (the library) and the PoP side (port 5050), each acknowledged
// before the next (stop-and-wait, retransmission on timers).
//
// The library is a client (its own requests: keepalive, authentication,
// registration) and a server (the PoP's requests, answered by a handler).
// Everything runs on the session's worker thread, timers on the context's
// timer set; there are no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct context;
struct timer_set;

namespace zavo::zavolib {

inline constexpr uint32_t kTdtClientAddress = 0x0301FEA9;  // 169.254.1.3 (memory order)
inline constexpr uint32_t kTdtDefaultServer = 0xFDFEFEA9;  // 169.254.254.253 (memory order)
inline constexpr uint16_t kTdtPort = 5050;
inline constexpr size_t kTdtBlockPayload = 767;
inline constexpr size_t kTdtMaxPacket = 800;
inline constexpr size_t kTdtMaxMessage = 262143;

struct tdt_timeouts {
  uint32_t data_block_timeout_ms = 0;   // 0: 800
  uint32_t final_block_timeout_ms = 0;  // 0: 800
  uint32_t response_timeout_ms = 0;     // 0: 3000
};

using tdt_response_cb = void (*)(void* user, const char* body, size_t len);
using tdt_failure_cb = void (*)(void* user);

uint16_t tdt_net_cksum(const void* data, size_t len);

class Tdt {
 public:
  explicit Tdt(context* ctx);
  ~Tdt();
  Tdt(const Tdt&) = delete;
  Tdt& operator=(const Tdt&) = delete;

  // A tunnel starts: empty session list, client port and request ids reset.
  void init();
  // The tunnel is torn down: every session goes without callbacks.
  void destroy();
  // Every session fails (failure callbacks run) and goes.
  void closeAll();

  // A client request; its request id (>= 1), or 0 when nothing was sent.
  // dst is the PoP-side address as stored in memory (0: 169.254.254.253).
  uint64_t sendRequest(uint32_t dst, const std::string& url, bool isGet, const uint8_t* data, size_t len, bool upload,
                       bool formUrlencoded, void* user, tdt_response_cb onResponse, tdt_failure_cb onFailure,
                       const tdt_timeouts* timeouts = nullptr);

  // Received TDT packets (whole IPv4 packets).
  void handleClient(const uint8_t* pkt, size_t len);
  void handleServer(const uint8_t* pkt, size_t len);
  // Whether a received data message is a TDT packet, and for which side.
  enum class Route { notTdt, client, server, drop };
  static Route route(const uint8_t* pkt, size_t len);

  // The PoP's requests: the handler gets the request text and returns the
  // whole HTTP response text, or nothing (the session closes unanswered).
  using ServerHandler = std::function<std::optional<std::string>(const std::string& request)>;
  // The handler set last (of either kind) serves the requests.
  void setServerHandler(ServerHandler h) {
    server_ = std::move(h);
    asyncServer_ = nullptr;
  }
  // The same with the server session's id, for handlers that answer later:
  // such a handler marks the session with setAsync(id, true), returns
  // nothing, and hands the response to sendResponse(id, ...) when it is ready.
  // A session that went meanwhile (tunnel torn down, closeAll) is not found
  // then and the late response is dropped.
  using AsyncServerHandler = std::function<std::optional<std::string>(uint64_t session, const std::string& request)>;
  void setAsyncServerHandler(AsyncServerHandler h) {
    asyncServer_ = std::move(h);
    server_ = nullptr;
  }
  void setAsync(uint64_t session, bool on);
  // Sends the complete response text on a server session. False when there
  // is no such server session any more (the response is dropped, logged).
  bool sendResponse(uint64_t session, std::string response);

  size_t sessionCount() const { return sessions_.size(); }
  bool initialized() const { return timers_ != nullptr; }
  uint16_t lastClientPort() const { return lastPort_; }

 private:
  struct Session;
  static void timeoutCb(timer_set* set, void* arg);
  void sendData(Session& s, uint16_t block, bool isData, bool cancelTimer);
  void buildHeaders(Session& s, size_t payloadLen);
  void buildNextBlock(Session& s);
  void receive(Session& s, const uint8_t* pkt, size_t len);
  void onAck(Session& s, uint16_t block);
  void onBlock(Session& s, uint16_t block, bool final, const uint8_t* data, size_t n);
  void handleTimeout(Session& s);
  void closeFlow(Session* s, bool success, bool cancelTimer);
  void cancelTimer(Session& s);
  void armTimer(Session& s, uint32_t ms);
  uint16_t nextClientPort();
  Session* findServer(uint64_t id);
  void startResponse(Session& s, std::string response);

  context* ctx_;
  timer_set* timers_ = nullptr;
  std::list<std::unique_ptr<Session>> sessions_;
  uint16_t lastPort_ = 0;  // host order
  uint64_t nextId_ = 1;
  uint64_t nextServerId_ = 1;
  ServerHandler server_;
  AsyncServerHandler asyncServer_;
};

}  // namespace zavo::zavolib
