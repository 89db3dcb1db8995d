// The IPC manager over oslayer/xpc. Its serial queue runs every handler of
// the listener, the accepted peers and the opened connections, and is the only
// place that reads or changes the tables and the id counter. Events are posted
// to the owner's io_context, never run inline; deferred work holds weak
// references and does nothing once the manager is gone.
#pragma once

#include "zavo/platform/ipc.hpp"
#include "zavo/xpc/connection.hpp"
#include "zavo/xpc/executor.hpp"
#include "zavo/xpc/listener.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zavo::platform::apple {

inline constexpr std::string_view kServicePrefix = "com.zavonetworks.mac.";
inline constexpr std::string_view kQueuePrefix = "com.zavonetworks.mac.ipc.";
inline constexpr std::chrono::milliseconds kHandshakeTimeout{500};

// The listening side. Lives on the manager's queue: start() runs before the
// listener accepts; everything else runs on the queue.
class XpcService : public std::enable_shared_from_this<XpcService> {
 public:
  using Peer = const xpc::Connection*;
  using OnMessage = std::function<void(std::vector<char> data, Peer peer)>;
  using OnPeerClosed = std::function<void(Peer peer)>;
  enum class ListenerError { NameInvalidOrInUse };
  using OnError = std::function<void(ListenerError error, const std::string& detail)>;

  XpcService(std::string serviceName, xpc::Executor queue, xpc::PeerRequirement requirement, OnMessage onMessage,
             OnPeerClosed onPeerClosed, OnError onError);
  ~XpcService();
  XpcService(const XpcService&) = delete;
  XpcService& operator=(const XpcService&) = delete;

  // Binds and starts accepting. A live instance already serving the name is
  // reported through the error callback and counts as started; false (with
  // `why`) for any other failure.
  bool start(std::string* why);
  // Stops accepting, cancels every peer, forgets the callbacks. On the queue.
  void stop();
  // Sends one frame to a peer; false when the peer is unknown or the send failed.
  bool sendToPeer(Peer peer, xpc::FrameType type, xpc::Value payload);
  // Cancels one peer and forgets it, without calling back. On the queue.
  void cancelPeer(Peer peer);
  bool listening() const { return listener_ != nullptr; }
  std::size_t peerCount() const { return peers_.size(); }
  const std::string& serviceName() const { return name_; }

 private:
  void handleNewPeer(const std::shared_ptr<xpc::Connection>& connection);
  void handlePeerFrame(Peer peer, xpc::FrameType type, const xpc::Value& payload);
  void handlePeerGone(Peer peer);

  const std::string name_;
  xpc::Executor queue_;
  xpc::PeerRequirement requirement_;
  OnMessage onMessage_;
  OnPeerClosed onPeerClosed_;
  OnError onError_;
  std::shared_ptr<xpc::Listener> listener_;
  std::unordered_map<Peer, std::shared_ptr<xpc::Connection>> peers_;
  bool stopped_ = false;
};

// One opened connection: connects and checks the service, shakes hands, then
// carries "msg" frames. Destroying it cancels the connection.
class OutgoingXpcConnection : public std::enable_shared_from_this<OutgoingXpcConnection> {
 public:
  OutgoingXpcConnection(std::string serviceName, xpc::Executor queue, xpc::PeerRequirement requirement);
  ~OutgoingXpcConnection();
  OutgoingXpcConnection(const OutgoingXpcConnection&) = delete;
  OutgoingXpcConnection& operator=(const OutgoingXpcConnection&) = delete;

  // Handlers run on the queue: `onError` when the connection fails or the
  // service goes away, `onMessage` for each "msg" after the handshake.
  void setHandlers(std::function<void()> onError, std::function<void(std::vector<char>)> onMessage);
  // Connects, checks the service, sends the handshake and waits for the
  // acknowledgement until `timeout` after sending (steady clock). Caller's
  // thread, never the queue.
  bool handshake(std::chrono::milliseconds timeout);
  // Sends one frame; false when the connection is gone. On the queue.
  bool send(xpc::FrameType type, xpc::Value payload);
  void cancel();
  // Set once an error was seen (on the queue).
  bool lost() const { return lost_; }

 private:
  void onFrame(xpc::FrameType type, const xpc::Value& payload);
  void onFailure();
  void settle(bool ok);

  std::shared_ptr<xpc::Connection> connection_;
  std::function<void()> onError_;
  std::function<void(std::vector<char>)> onMessage_;
  bool lost_ = false;
  bool acknowledged_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> result_;
};

using XpcClient = OutgoingXpcConnection;  // the other name of an opened connection

class MacIpcMgr : public IIpc, public std::enable_shared_from_this<MacIpcMgr> {
 public:
  // An empty verifier means the product's rules (InstalledProgramVerifier).
  // Throws std::runtime_error "Failed to start XPC listener for <name>".
  MacIpcMgr(boost::asio::io_context& io, const std::string& name, std::shared_ptr<rt::ILogger> logger,
            std::shared_ptr<ISignatureVerifier> verifier, IpcEndpointMode mode);
  ~MacIpcMgr() override;

  rt::NotificationsTopic<IpcEventNewConnection>& new_connection_topic() override { return events_->newConnection; }
  rt::NotificationsTopic<IpcEventDataReceived>& data_received_topic() override { return events_->dataReceived; }
  rt::NotificationsTopic<IpcEventConnectionClosed>& connection_closed_topic() override {
    return events_->connectionClosed;
  }
  std::int32_t connect(const std::string& name) override;
  void data_send(const IpcConnection& connection, const IpcDataSend& message) override;
  void close_connection(const IpcConnection& connection) override;
  void stop() override;
  using IIpc::close_connection;
  using IIpc::data_send;

  const std::string& name() const { return name_; }
  // Links the listener holds, with or without an id yet (for diagnostics).
  std::size_t acceptedPeerCount();

 private:
  void runOnQueue(const std::function<void()>& task);
  void stopOnQueue();
  void onServiceMessage(std::vector<char> data, XpcService::Peer peer);
  void onPeerDisconnected(XpcService::Peer peer);
  void onListenerError(XpcService::ListenerError error, const std::string& detail);
  void onClientError(const std::shared_ptr<OutgoingXpcConnection>& connection);
  void onClientMessage(std::int32_t id, std::vector<char> data);
  void postClosed(std::int32_t id);

  boost::asio::io_context& io_;
  const std::string name_;
  std::unique_ptr<xpc::SerialQueue> queue_;
  xpc::Executor executor_;
  std::shared_ptr<XpcService> service_;
  std::unordered_map<std::int32_t, std::shared_ptr<OutgoingXpcConnection>> clients_;
  std::unordered_map<XpcService::Peer, std::int32_t> peerIds_;
  std::unordered_map<std::int32_t, XpcService::Peer> peers_;
  // What the handlers posted to the io_context need: they hold it weakly,
  // from the manager's construction on, and find it gone with the manager.
  struct Events {
    std::shared_ptr<rt::ILogger> logger;
    rt::NotificationsTopicPublisher<IpcEventNewConnection> newConnection;
    rt::NotificationsTopicPublisher<IpcEventDataReceived> dataReceived;
    rt::NotificationsTopicPublisher<IpcEventConnectionClosed> connectionClosed;
  };
  std::shared_ptr<Events> events_;
  std::int32_t nextId_ = 0;
  // Queue tasks check this (on the queue) instead of holding the manager, so
  // its last owner never lets go of it on its own queue.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavo::platform::apple
