#pragma once
// A named local service: the stand-in for an XPC listener. The socket is
// bound when the listener is made (so a second instance fails at once) and
// connections are accepted after resume(). Every accepted peer is checked
// against the peer requirement before the delegate sees it; a refused peer is
// logged once and closed. The delegate configures the new connection
// (exported interface, handlers) and resumes it, or answers false.
#include <zavo/xpc/connection.hpp>
#include <zavo/xpc/executor.hpp>
#include <zavo/xpc/peer.hpp>
#include <zavo/xpc/unique_fd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>

namespace zavo::xpc {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>& connection)>;

  // Binds the service's socket. System services: zavo::paths::systemServiceSocket,
  // mode 0666 (the peer check decides who may talk), default requirement any
  // installed program of any uid. User services: the user's runtime directory,
  // mode 0600, default requirement an installed program running as that user
  // or as root. Throws std::system_error when the socket cannot be bound or
  // another instance is already serving it.
  static std::shared_ptr<Listener> forService(std::string_view name, ServiceScope scope,
                                              std::optional<uid_t> user = std::nullopt);
  // Binds `path` with `mode`, checked against `requirement`.
  static std::shared_ptr<Listener> atPath(std::filesystem::path path, mode_t mode, PeerRequirement requirement);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void setPeerRequirement(PeerRequirement requirement);
  PeerRequirement peerRequirement() const;
  void setDelegate(Delegate delegate);
  void setExecutor(Executor executor);

  void resume();
  // Stops accepting and removes the socket. Accepted connections live on.
  void invalidate();

  const std::filesystem::path& socketPath() const { return path_; }

 private:
  Listener(std::filesystem::path path, int fd, PeerRequirement requirement);
  void acceptLoop();
  void handleAccepted(int fd);

  const std::filesystem::path path_;
  UniqueFd fd_;
  UniqueFd wake_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;

  mutable std::mutex mu_;
  PeerRequirement requirement_;
  Delegate delegate_;
  Executor executor_;
  std::unique_ptr<SerialQueue> ownQueue_;
  bool resumed_ = false;
  bool invalid_ = false;
  std::thread thread_;
};

}  // namespace zavo::xpc
