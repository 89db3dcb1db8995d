#pragma once
// The provider process's end of the host link (private to the module).
#include "zavo/netext/provider.hpp"
#include "zavo/netext/session_cleanup.hpp"

#include <zavo/dispatch/queue.hpp>
#include <zavo/xpc/connection.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace zavo::netext::detail {

class HostRuntime : public std::enable_shared_from_this<HostRuntime> {
 public:
  HostRuntime(ProviderFactory factory, ProviderKind kind);
  ~HostRuntime();
  // Checks the link's creator and starts serving. False when refused.
  bool adopt(xpc::UniqueFd fd);
  // Waits until the provider has stopped; the exit status.
  int wait();
  // A provider -> host call without an answer.
  void send(std::string_view method, xpc::Value args);

 private:
  std::shared_ptr<xpc::Interface> makeInterface();
  void onStart(const xpc::Value& args, xpc::Reply reply, bool proxy);
  void onStop(const xpc::Value& args, xpc::Reply reply);
  void onMessage(const xpc::Value& args, xpc::Reply reply);
  void onLinkLost();
  void stopProvider(NEProviderStopReason reason, std::function<void()> done);
  void finish(int status);

  ProviderFactory factory_;
  const ProviderKind kind_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<xpc::Connection> link_;
  // Touched only on queue_.
  std::shared_ptr<NEProvider> provider_;
  bool stopping_ = false;
  dispatch::Timer exitDeadline_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> finished_;
};

}  // namespace zavo::netext::detail
