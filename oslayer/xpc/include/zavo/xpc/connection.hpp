#pragma once
// A connection to a named local service, or one accepted by a Listener: the
// stand-in for an XPC connection.
//
// - Each side may export an Interface (named methods); the other side calls
//   them with call() (reply or error) or send() (no answer).
// - Raw dictionary messages (handshake, acknowledgement, message frames) go
//   through sendMessage() and the message handler, for protocols that frame
//   their own exchange.
// - Descriptors travel inside values (Value::dupFd / Value::adoptFd).
// - The peer is checked against a PeerRequirement when the link is made;
//   a peer that fails invalidates the connection.
// - Invalidation (invalidate(), a refused peer, an accepted peer going away,
//   a service that cannot be reached on first use) is final: pending calls
//   fail with ConnectionInvalid and the invalidation handler runs once.
//   Interruption (the service of a client connection going away) fails
//   pending calls with ConnectionInterrupted and runs the interruption
//   handler; the next call connects again.
// - Callbacks run on the executor, in order; after the invalidation handler
//   nothing more is delivered.
// A connection stays alive while its link is up, even without owners: call
// invalidate() when done with it.
#include <zavo/xpc/error.hpp>
#include <zavo/xpc/executor.hpp>
#include <zavo/xpc/frame.hpp>
#include <zavo/xpc/peer.hpp>
#include <zavo/xpc/value.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zavo::xpc {

class Connection;
class Listener;

enum class ServiceScope {
  System,  // root service: zavo::paths::systemServiceSocket(name)
  User,    // per-user service: zavo::paths::userServiceSocket(name, uid)
};

// Answers one incoming call, once. Copies share the answer; when the last
// copy goes away unanswered, the caller gets ErrorCode::NoReply. For a
// one-way message, answers are dropped.
class Reply {
 public:
  Reply() = default;
  void operator()(Value result) const;
  void error(Error e) const;
  bool expectsReply() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Connection;
  struct State;
  std::shared_ptr<State> state_;
};

// An exported object: the methods the other side may call.
class Interface {
 public:
  using Method = std::function<void(const Value& args, Reply reply)>;
  Interface& method(std::string name, Method m) {
    methods_[std::move(name)] = std::move(m);
    return *this;
  }
  const Method* find(std::string_view name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

using ReplyHandler = std::function<void(Result)>;
using MessageHandler = std::function<void(FrameType type, Value payload)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A client connection to a named service. For a user service, `user` is
  // the uid whose service it is (default: the caller's). The default peer
  // requirement: an installed program running as root (System) or as that
  // user (User).
  static std::shared_ptr<Connection> toService(std::string_view name, ServiceScope scope,
                                               std::optional<uid_t> user = std::nullopt);
  // A client connection to a socket path, checked against `requirement`.
  static std::shared_ptr<Connection> toSocket(std::filesystem::path path, PeerRequirement requirement);
  // A connection over a socket that is already connected, e.g. one end of a
  // socketpair inherited from the parent. With a requirement the peer is
  // checked first (for a socketpair the kernel names the process that
  // created the pair); a refused peer is logged once, the socket closed and
  // nullptr returned with the reason in *error. Without one, the peer is
  // recorded but not checked (the creator's own end). The connection behaves
  // as an accepted one: resume() starts reading and losing the link
  // invalidates it. `label` names the link in log lines.
  static std::shared_ptr<Connection> overConnectedSocket(UniqueFd fd, std::optional<PeerRequirement> requirement,
                                                         std::string label, Error* error = nullptr);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Configuration; takes effect for callbacks scheduled afterwards.
  void setExecutor(Executor executor);
  void setPeerRequirement(PeerRequirement requirement);
  void setExportedInterface(std::shared_ptr<const Interface> exported);
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  void setMessageHandler(MessageHandler handler);
  // Time after which a blocked send gives up and the link is dropped.
  void setSendTimeout(std::chrono::milliseconds timeout);

  // Starts the connection: a client connects and checks the service; an
  // accepted connection starts reading. Calls made before are held until then.
  void resume();
  // Final: closes the link, fails pending calls, runs the invalidation handler.
  void invalidate();
  bool isValid() const;

  // Calls `method` of the peer's exported interface. `handler` gets the reply
  // or the error, on the executor. With a time-out (counted on CLOCK_BOOTTIME)
  // the call fails with ReplyTimedOut when no reply came in time; the
  // connection stays usable.
  void call(std::string method, Value args, ReplyHandler handler,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Calls `method` without expecting an answer.
  void send(std::string method, Value args);
  // Blocking call, bounded by `timeout`. Must not run on this connection's executor.
  Result callSync(std::string method, Value args, std::chrono::milliseconds timeout);
  // Sends a raw dictionary message (Handshake, Acknowledgement or Message).
  // False when the connection cannot send it.
  bool sendMessage(FrameType type, Value payload);

  // The peer of the current link, once checked.
  std::optional<PeerInfo> peer() const;
  // Checks the peer of the current link again, against `requirement`.
  // CredentialsUnavailable when there is no link.
  PeerCheck verifyPeer(const PeerRequirement& requirement) const;
  // Where the service is (client) or was accepted on (server).
  const std::filesystem::path& socketPath() const { return path_; }

 private:
  friend class Listener;
  friend class Reply;
  struct Link;
  struct Pending {
    ReplyHandler handler;
    std::string method;
    std::uint64_t deadlineNs = 0;  // 0: none
    long long timeoutMs = 0;
  };
  enum class State { Created, Active, Interrupted, Invalid };
  struct Held {
    FrameType type;
    std::string method;
    Value args;
    ReplyHandler handler;
    std::optional<std::chrono::milliseconds> timeout;
  };

  Connection(std::filesystem::path path, PeerRequirement requirement, bool client);
  static std::shared_ptr<Connection> accepted(std::filesystem::path path, int fd, PeerInfo peer);

  std::shared_ptr<Link> ensureLink(std::unique_lock<std::mutex>& lk, Error* err);
  std::shared_ptr<Link> connectLink(const PeerRequirement& requirement, std::chrono::milliseconds sendTimeout,
                                    PeerInfo* peer, Error* err);
  static std::shared_ptr<Link> makeLink(int fd, std::chrono::milliseconds sendTimeout);
  void startReader(std::shared_ptr<Link> link);
  void readerMain(const std::shared_ptr<Link>& link);
  void handleFrame(const std::shared_ptr<Link>& link, Frame frame);
  void linkLost(const std::shared_ptr<Link>& link, const std::string& why, bool fatal);
  bool sendFrame(const std::shared_ptr<Link>& link, FrameType type, const Value& payload, Error* err);
  bool sendHeld(std::unique_lock<std::mutex>& lk, Held h);
  void failPending(const Error& e);
  void fireTimeouts(const std::shared_ptr<Link>& link);
  void armTimer();
  void post(std::function<void()> task);
  void invalidateInternal(const std::string& why);
  void takeReader(std::thread& out);
  static void joinOrDetach(std::thread& t);

  const std::filesystem::path path_;
  const bool client_;

  mutable std::mutex mu_;
  State state_ = State::Created;
  PeerRequirement requirement_;
  std::optional<PeerInfo> peer_;
  std::shared_ptr<const Interface> exported_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
  MessageHandler messageHandler_;
  Executor executor_;
  std::unique_ptr<SerialQueue> ownQueue_;
  std::chrono::milliseconds sendTimeout_{10000};
  std::shared_ptr<Link> link_;
  std::thread reader_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::vector<Held> held_;  // sends made before resume()
};

}  // namespace zavo::xpc
