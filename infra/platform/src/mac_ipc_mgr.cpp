#include "zavo/platform/mac_ipc_mgr.hpp"

#include "zavo/platform/ipc_frame.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

#define IPC_LOG(level, ...)                                                            \
  do {                                                                                 \
    if (logger_) logger_->log(::zavo::rt::LogLevel::level, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

namespace zavo::platform::apple {

// ------------------------------------------------------------ XpcService

XpcService::XpcService(std::string serviceName, xpc::Executor queue, xpc::PeerRequirement requirement,
                       OnMessage onMessage, OnPeerClosed onPeerClosed, OnError onError)
    : name_(std::move(serviceName)),
      queue_(std::move(queue)),
      requirement_(std::move(requirement)),
      onMessage_(std::move(onMessage)),
      onPeerClosed_(std::move(onPeerClosed)),
      onError_(std::move(onError)) {}

XpcService::~XpcService() {
  if (listener_) listener_->invalidate();
  for (auto& [peer, conn] : peers_) conn->invalidate();
}

bool XpcService::start(std::string* why) {
  if (listener_) return true;
  try {
    listener_ = xpc::Listener::forService(name_, xpc::ServiceScope::System);
  } catch (const std::system_error& e) {
    if (e.code().value() == EADDRINUSE) {
      // Another live instance serves the name: like launchd refusing a
      // second claim, this is reported and the manager runs without a listener.
      if (onError_) onError_(ListenerError::NameInvalidOrInUse, e.what());
      return true;
    }
    if (why) *why = e.what();
    return false;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
  listener_->setPeerRequirement(requirement_);
  listener_->setExecutor(queue_);
  std::weak_ptr<XpcService> weak = weak_from_this();
  listener_->setDelegate([weak](const std::shared_ptr<xpc::Connection>& connection) {
    auto self = weak.lock();
    if (!self || self->stopped_) return false;
    self->handleNewPeer(connection);
    return true;
  });
  listener_->resume();
  return true;
}

void XpcService::handleNewPeer(const std::shared_ptr<xpc::Connection>& connection) {
  const Peer peer = connection.get();
  std::weak_ptr<XpcService> weak = weak_from_this();
  connection->setExecutor(queue_);
  connection->setMessageHandler([weak, peer](xpc::FrameType type, xpc::Value payload) {
    if (auto self = weak.lock()) self->handlePeerFrame(peer, type, payload);
  });
  connection->setInvalidationHandler([weak, peer] {
    if (auto self = weak.lock()) self->handlePeerGone(peer);
  });
  peers_[peer] = connection;
  connection->resume();
}

void XpcService::handlePeerFrame(Peer peer, xpc::FrameType type, const xpc::Value& payload) {
  if (stopped_) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const auto frame = ipcframe::read(type, payload);
  if (!frame) return;
  switch (frame->kind) {
    case ipcframe::Kind::Handshake:
      // No id and no event: a peer may shake hands any number of times.
      it->second->sendMessage(xpc::FrameType::Acknowledgement, ipcframe::handshakeAck());
      return;
    case ipcframe::Kind::Msg:
      if (onMessage_) onMessage_(std::vector<char>(frame->data->begin(), frame->data->end()), peer);
      return;
    case ipcframe::Kind::HandshakeAck:
      return;
  }
}

void XpcService::handlePeerGone(Peer peer) {
  if (stopped_) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto conn = std::move(it->second);
  if (onPeerClosed_) onPeerClosed_(peer);
  peers_.erase(peer);
  conn->invalidate();
}

bool XpcService::sendToPeer(Peer peer, xpc::FrameType type, xpc::Value payload) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  return it->second->sendMessage(type, std::move(payload));
}

void XpcService::cancelPeer(Peer peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto conn = std::move(it->second);
  peers_.erase(it);
  conn->invalidate();
}

void XpcService::stop() {
  stopped_ = true;
  onMessage_ = nullptr;
  onPeerClosed_ = nullptr;
  onError_ = nullptr;
  if (listener_) {
    listener_->setDelegate(nullptr);
    listener_->invalidate();
    listener_.reset();
  }
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& [peer, conn] : peers) conn->invalidate();
}

// ------------------------------------------------- OutgoingXpcConnection

OutgoingXpcConnection::OutgoingXpcConnection(std::string serviceName, xpc::Executor queue,
                                             xpc::PeerRequirement requirement)
    : connection_(xpc::Connection::toService(serviceName, xpc::ServiceScope::System)) {
  connection_->setPeerRequirement(std::move(requirement));
  connection_->setExecutor(std::move(queue));
}

OutgoingXpcConnection::~OutgoingXpcConnection() { cancel(); }

void OutgoingXpcConnection::setHandlers(std::function<void()> onError,
                                        std::function<void(std::vector<char>)> onMessage) {
  onError_ = std::move(onError);
  onMessage_ = std::move(onMessage);
}

bool OutgoingXpcConnection::handshake(std::chrono::milliseconds timeout) {
  std::weak_ptr<OutgoingXpcConnection> weak = weak_from_this();
  connection_->setMessageHandler([weak](xpc::FrameType type, xpc::Value payload) {
    if (auto self = weak.lock()) self->onFrame(type, payload);
  });
  // The service going away: an interruption (the connection would connect
  // again on the next send) or an invalidation. Either ends this connection.
  connection_->setInterruptionHandler([weak] {
    if (auto self = weak.lock()) self->onFailure();
  });
  connection_->setInvalidationHandler([weak] {
    if (auto self = weak.lock()) self->onFailure();
  });
  connection_->resume();  // connects and checks the service
  if (!connection_->isValid()) return false;
  if (!connection_->sendMessage(xpc::FrameType::Handshake, ipcframe::handshake())) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return result_.has_value(); })) {
    result_ = false;  // a late acknowledgement changes nothing
    return false;
  }
  return *result_;
}

void OutgoingXpcConnection::settle(bool ok) {
  {
    std::lock_guard lk(mu_);
    if (result_) return;
    result_ = ok;
  }
  cv_.notify_all();
}

void OutgoingXpcConnection::onFrame(xpc::FrameType type, const xpc::Value& payload) {
  const auto frame = ipcframe::read(type, payload);
  if (!frame || lost_) return;
  if (frame->kind == ipcframe::Kind::HandshakeAck) {
    acknowledged_ = true;
    settle(true);
  } else if (frame->kind == ipcframe::Kind::Msg && acknowledged_ && onMessage_) {
    onMessage_(std::vector<char>(frame->data->begin(), frame->data->end()));
  }
}

void OutgoingXpcConnection::onFailure() {
  if (lost_) return;
  lost_ = true;
  settle(false);
  if (onError_) onError_();
}

bool OutgoingXpcConnection::send(xpc::FrameType type, xpc::Value payload) {
  // After an interruption the connection would reconnect on this send; the
  // manager ends it instead (its handler is already queued), so send nothing.
  if (lost_ || !connection_->peer()) return false;
  return connection_->sendMessage(type, std::move(payload));
}

void OutgoingXpcConnection::cancel() {
  // Handlers may still run once on the queue; the manager's tables no longer
  // hold this connection, so they find nothing to do.
  connection_->invalidate();
}

// ------------------------------------------------------------- MacIpcMgr

MacIpcMgr::MacIpcMgr(boost::asio::io_context& io, const std::string& name, std::shared_ptr<rt::ILogger> logger,
                     std::shared_ptr<ISignatureVerifier> verifier, IpcEndpointMode mode)
    : IIpc(std::move(logger), verifier ? std::move(verifier) : std::make_shared<InstalledProgramVerifier>()),
      io_(io),
      name_(name),
      events_(std::make_shared<Events>()) {
  events_->logger = logger_;
  IPC_LOG(info, "MacIpcMgr: Initializing '%s'", name.c_str());
  queue_ = std::make_unique<xpc::SerialQueue>(std::string(kQueuePrefix) + name);
  executor_ = queue_->executor();
  if (mode == IpcEndpointMode::ClientOnly) {
    IPC_LOG(info, "%s", "MacIpcMgr: Operating in ClientOnly mode - not starting XPC listener");
    return;
  }
  const std::string serviceName = std::string(kServicePrefix) + name;
  // The service lives on the queue and is stopped there before the manager
  // goes, so its callbacks may reach the manager directly.
  service_ = std::make_shared<XpcService>(
      serviceName, executor_, verifier_->clientRequirement(name),
      [this](std::vector<char> data, XpcService::Peer peer) { onServiceMessage(std::move(data), peer); },
      [this](XpcService::Peer peer) { onPeerDisconnected(peer); },
      [this](XpcService::ListenerError error, const std::string& detail) { onListenerError(error, detail); });
  std::string why;
  bool started = false;
  runOnQueue([&] { started = service_->start(&why); });
  if (!started) {
    runOnQueue([&] { service_->stop(); });
    throw std::runtime_error("Failed to start XPC listener for " + name + (why.empty() ? "" : ": " + why));
  }
  if (service_->listening()) IPC_LOG(info, "XPC listener started: %s", serviceName.c_str());
}

MacIpcMgr::~MacIpcMgr() {
  IPC_LOG(info, "%s", "MacIpcMgr: Stopping");
  // Tasks still queued after this one find the manager gone.
  runOnQueue([this] {
    stopOnQueue();
    *alive_ = false;
  });
  service_.reset();
  // Should this still be the queue's own thread (an io handler or an
  // observer is never that), the queue lets its thread end by itself.
  queue_.reset();
}

void MacIpcMgr::runOnQueue(const std::function<void()>& task) {
  if (queue_->isCurrent()) {
    task();
    return;
  }
  // Every task of the queue is bounded (sends give up after the socket's send
  // time-out), so this wait is too.
  std::promise<void> done;
  auto future = done.get_future();
  queue_->async([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  future.get();
}

void MacIpcMgr::onListenerError(XpcService::ListenerError error, const std::string& detail) {
  if (error == XpcService::ListenerError::NameInvalidOrInUse) {
    IPC_LOG(warning, "%s", "XPC service name invalid or in use");
    IPC_LOG(debug, "%s", detail.c_str());
  }
}

void MacIpcMgr::onServiceMessage(std::vector<char> data, XpcService::Peer peer) {
  bool isNew = false;
  std::int32_t id;
  if (auto it = peerIds_.find(peer); it != peerIds_.end()) {
    id = it->second;
  } else {
    id = ++nextId_;
    peerIds_[peer] = id;
    peers_[id] = peer;
    IPC_LOG(info, "New peer connection assigned ID %d", id);
    isNew = true;
  }
  boost::asio::post(io_, [weak = std::weak_ptr<Events>(events_), id, isNew, data = std::move(data)] {
    auto events = weak.lock();
    if (!events) return;
    auto& logger_ = events->logger;
    if (isNew) {
      IPC_LOG(info, "New connection: %d", id);
      events->newConnection.publish(IpcEventNewConnection{id});
    }
    IPC_LOG(debug, "Received %zu bytes on connection %d", data.size(), id);
    events->dataReceived.publish(IpcEventDataReceived{id, IpcDataSend{data.size(), data.data()}});
  });
}

void MacIpcMgr::postClosed(std::int32_t id) {
  boost::asio::post(io_, [weak = std::weak_ptr<Events>(events_), id] {
    auto events = weak.lock();
    if (!events) return;
    auto& logger_ = events->logger;
    IPC_LOG(info, "Connection closed: %d", id);
    events->connectionClosed.publish(IpcEventConnectionClosed{id});
  });
}

void MacIpcMgr::onPeerDisconnected(XpcService::Peer peer) {
  auto it = peerIds_.find(peer);
  if (it == peerIds_.end()) return;  // never sent a "msg": never announced
  const std::int32_t id = it->second;
  peerIds_.erase(it);
  peers_.erase(id);
  postClosed(id);
}

void MacIpcMgr::onClientError(const std::shared_ptr<OutgoingXpcConnection>& connection) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->second != connection) continue;
    const std::int32_t id = it->first;
    clients_.erase(it);
    connection->cancel();
    IPC_LOG(warning, "Client connection lost: %d", id);
    postClosed(id);
    return;
  }
}

void MacIpcMgr::onClientMessage(std::int32_t id, std::vector<char> data) {
  boost::asio::post(io_, [weak = std::weak_ptr<Events>(events_), id, data = std::move(data)] {
    if (auto events = weak.lock())
      events->dataReceived.publish(IpcEventDataReceived{id, IpcDataSend{data.size(), data.data()}});
  });
}

std::int32_t MacIpcMgr::connect(const std::string& name) {
  if (queue_->isCurrent()) throw std::logic_error("IPC connect must not run on the manager's own queue");
  IPC_LOG(info, "MacIpcMgr: Connecting to '%s'", name.c_str());
  auto connection = std::make_shared<OutgoingXpcConnection>(std::string(kServicePrefix) + name, executor_,
                                                            verifier_->serviceRequirement(name));
  // The id is taken only once the acknowledgement has come, on the queue, so
  // a failed attempt never uses a number and the queue never waits for a peer.
  std::weak_ptr<OutgoingXpcConnection> weakConn = connection;
  auto idSlot = std::make_shared<std::int32_t>(0);  // read and written on the queue only
  connection->setHandlers(
      [this, alive = alive_, weakConn] {
        auto conn = weakConn.lock();
        if (*alive && conn) onClientError(conn);
      },
      [this, alive = alive_, idSlot](std::vector<char> data) {
        if (*alive && *idSlot) onClientMessage(*idSlot, std::move(data));
      });
  std::int32_t id = 0;
  if (connection->handshake(kHandshakeTimeout)) {
    runOnQueue([&] {
      if (connection->lost()) return;
      id = ++nextId_;
      *idSlot = id;
      clients_[id] = connection;
    });
  }
  if (id == 0) {
    connection->cancel();
    throw std::runtime_error("Failed to connect to " + name);
  }
  IPC_LOG(info, "Connected to '%s' as connection %d", name.c_str(), id);
  return id;
}

void MacIpcMgr::data_send(const IpcConnection& connection, const IpcDataSend& message) {
  const std::int32_t id = connection.connectionId;
  if (message.size > ipcframe::maxMessageSize()) {
    IPC_LOG(error, "Cannot send: message of %llu bytes for connection %d is over the limit of %zu bytes",
            static_cast<unsigned long long>(message.size), id, ipcframe::maxMessageSize());
    return;
  }
  if (message.size > 0 && message.data == nullptr) {
    IPC_LOG(error, "Cannot send: message for connection %d has no bytes", id);
    return;
  }
  xpc::Bytes bytes(reinterpret_cast<const std::uint8_t*>(message.data),
                   reinterpret_cast<const std::uint8_t*>(message.data) + message.size);
  queue_->async([this, alive = alive_, id, bytes = std::move(bytes)]() mutable {
    if (!*alive) return;
    auto* self = this;
    bool sent = false;
    if (auto it = self->clients_.find(id); it != self->clients_.end()) {
      sent = it->second->send(xpc::FrameType::Message, ipcframe::msg(std::move(bytes)));
    } else if (auto p = self->peers_.find(id); p != self->peers_.end() && self->service_) {
      sent = self->service_->sendToPeer(p->second, xpc::FrameType::Message, ipcframe::msg(std::move(bytes)));
    } else {
      IPC_LOG(error, "Cannot send: connection %d not found", id);
      return;
    }
    if (!sent) IPC_LOG(error, "Cannot send: sending on connection %d failed", id);
  });
}

void MacIpcMgr::close_connection(const IpcConnection& connection) {
  const std::int32_t id = connection.connectionId;
  queue_->async([this, alive = alive_, id] {
    if (!*alive) return;
    auto* self = this;
    if (auto it = self->clients_.find(id); it != self->clients_.end()) {
      IPC_LOG(info, "Closing connection: %d", id);
      auto conn = std::move(it->second);
      self->clients_.erase(it);
      conn->cancel();  // closed here: no event
      return;
    }
    if (auto p = self->peers_.find(id); p != self->peers_.end()) {
      IPC_LOG(info, "Closing connection: %d", id);
      const XpcService::Peer peer = p->second;
      if (self->service_) self->service_->cancelPeer(peer);
      self->onPeerDisconnected(peer);
      return;
    }
    IPC_LOG(debug, "close_connection: connection %d not found (already closed?)", id);
  });
}

std::size_t MacIpcMgr::acceptedPeerCount() {
  std::size_t n = 0;
  runOnQueue([&] { n = service_ ? service_->peerCount() : 0; });
  return n;
}

void MacIpcMgr::stopOnQueue() {
  if (service_) service_->stop();
  auto clients = std::move(clients_);
  clients_.clear();
  for (auto& [id, conn] : clients) conn->cancel();
  peerIds_.clear();
  peers_.clear();
}

void MacIpcMgr::stop() {
  IPC_LOG(info, "%s", "MacIpcMgr: Stopping");
  runOnQueue([this] { stopOnQueue(); });
}

}  // namespace zavo::platform::apple
