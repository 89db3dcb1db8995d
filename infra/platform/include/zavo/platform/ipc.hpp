// The native IPC interface: a named local message channel between the
// product's native processes. A manager listens under its own name (unless
// it is client-only) and opens connections to other managers' names; every
// connection, accepted or opened, has a small integer id; opaque byte
// messages are sent to an id; new connections, received data and closed
// connections are published on three topics, on the thread that runs the
// owner's io_context.
#pragma once

#include "zavo/platform/signature_verifier.hpp"
#include "zavo_rt/logger.hpp"
#include "zavo_rt/notifications_topic.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zavo::platform {

// 1 is client-only; every other value listens as well.
enum class IpcEndpointMode : std::int32_t {
  ClientAndServer = 0,
  ClientOnly = 1,
  Server = ClientAndServer,  // the other spelling of the listening mode
};

// A read-only view of a message: byte count, then the first byte (not owned).
struct IpcDataSend {
  std::uint64_t size = 0;
  const char* data = nullptr;
};

struct IpcConnection {
  std::int32_t connectionId = 0;
};

struct IpcEventNewConnection {
  std::int32_t connectionId = 0;
};

// `data` is valid only while the observer runs; an observer copies what it keeps.
struct IpcEventDataReceived {
  std::int32_t connectionId = 0;
  IpcDataSend data;
};

struct IpcEventConnectionClosed {
  std::int32_t connectionId = 0;
};

class IIpc {
 public:
  IIpc(std::shared_ptr<rt::ILogger> logger, std::shared_ptr<ISignatureVerifier> verifier)
      : logger_(std::move(logger)), verifier_(std::move(verifier)) {}
  virtual ~IIpc() = default;
  IIpc(const IIpc&) = delete;
  IIpc& operator=(const IIpc&) = delete;

  virtual rt::NotificationsTopic<IpcEventNewConnection>& new_connection_topic() = 0;
  virtual rt::NotificationsTopic<IpcEventDataReceived>& data_received_topic() = 0;
  virtual rt::NotificationsTopic<IpcEventConnectionClosed>& connection_closed_topic() = 0;
  // Opens a connection to the manager named `name` and shakes hands; the new
  // id. Blocks the caller up to the handshake time-out; throws
  // std::runtime_error "Failed to connect to <name>". Must not run on the
  // manager's own queue.
  virtual std::int32_t connect(const std::string& name) = 0;
  // Copies the bytes and returns; the send happens on the manager's queue.
  // Never throws for an unknown or closed id (logged).
  virtual void data_send(const IpcConnection& connection, const IpcDataSend& message) = 0;
  // Returns at once; the close happens on the manager's queue.
  virtual void close_connection(const IpcConnection& connection) = 0;
  // Ends the listener and every connection; returns when done. No close
  // events are published for them.
  virtual void stop() = 0;

  // The other set of names for the same operations.
  rt::NotificationsTopic<IpcEventNewConnection>& newConnectionTopic() { return new_connection_topic(); }
  rt::NotificationsTopic<IpcEventDataReceived>& dataReceivedTopic() { return data_received_topic(); }
  rt::NotificationsTopic<IpcEventConnectionClosed>& connectionClosedTopic() { return connection_closed_topic(); }
  void data_send(std::int32_t connectionId, const std::vector<char>& data) {
    data_send(IpcConnection{connectionId}, IpcDataSend{data.size(), data.data()});
  }
  void close_connection(std::int32_t connectionId) { close_connection(IpcConnection{connectionId}); }

  const std::shared_ptr<rt::ILogger>& logger() const { return logger_; }
  const std::shared_ptr<ISignatureVerifier>& verifier() const { return verifier_; }

 protected:
  std::shared_ptr<rt::ILogger> logger_;
  std::shared_ptr<ISignatureVerifier> verifier_;
};

// Logs "Creating IPC instance: <name>" and makes the manager with the
// product's verifier. Exceptions of the manager's constructor pass through.
std::shared_ptr<IIpc> CreateIpc(boost::asio::io_context& io, const std::string& name,
                                std::shared_ptr<rt::ILogger> logger, IpcEndpointMode mode);

}  // namespace zavo::platform
