#pragma once
// Follows the network path: the kind of interface that carries it, a signal
// after every evaluation, and on request the interface in use with its IPv4
// address and the system's DNS server.
//
// Path updates arrive on the platform monitor's own thread and are evaluated
// through the executor given at construction (the caller's main queue). Make
// monitors with std::make_shared: pending updates hold the monitor weakly and
// are dropped once it is gone.
#include <zavo/sysconfig/path_monitor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zavo {

class NetworkPathMonitor : public std::enable_shared_from_this<NetworkPathMonitor> {
 public:
  enum class NetworkInterfaceType { none, wifi, ethernet, cellular, other };

  struct NetworkConnectionInfo {
    std::optional<std::string> interfaceName;
    std::optional<std::string> ipAddressString;
    std::optional<std::uint32_t> ipAddressUInt32;  // s_addr as stored: network byte order
    std::optional<std::string> dnsServerName;
    std::string description() const;
    bool operator==(const NetworkConnectionInfo&) const = default;
  };

  using Executor = std::function<void(std::function<void()>)>;

  // Keeps a subscription alive; cancels it when destroyed or cancel()ed.
  class Cancellable {
   public:
    Cancellable() = default;
    explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Cancellable(Cancellable&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
    Cancellable& operator=(Cancellable&& o) noexcept {
      if (this != &o) {
        cancel();
        cancel_ = std::exchange(o.cancel_, nullptr);
      }
      return *this;
    }
    ~Cancellable() { cancel(); }
    void cancel() {
      if (auto c = std::exchange(cancel_, nullptr)) c();
    }

   private:
    std::function<void()> cancel_;
  };

  explicit NetworkPathMonitor(Executor mainQueue);
  virtual ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // activeNetworkInterface and its publisher: a new subscriber gets the
  // current value at once, then every assigned value, delivered before the
  // property changes (reading it during delivery gives the previous value).
  NetworkInterfaceType activeNetworkInterface() const;
  Cancellable subscribeActiveNetworkInterface(std::function<void(NetworkInterfaceType)> receive);
  // pathUpdated: fired after every evaluation.
  Cancellable subscribePathUpdated(std::function<void()> receive);

  virtual void start();
  virtual void startMonitoring();
  virtual void stop();
  virtual void handlePathUpdate(const sysconfig::Path& path);
  virtual std::optional<NetworkConnectionInfo> getCurrentInterfaceInfo();

  NetworkInterfaceType getPrimaryInterface(const sysconfig::Path& path);
  static std::optional<std::string> getDNS();

  bool isMonitoring() const;

 protected:
  // Assigns the published value: subscribers first, then the property.
  void setActiveNetworkInterface(NetworkInterfaceType value);

 private:
  Executor mainQueue_;
  mutable std::mutex mutex_;
  NetworkInterfaceType active_ = NetworkInterfaceType::none;
  std::map<std::uint64_t, std::function<void(NetworkInterfaceType)>> activeSubscribers_;
  std::map<std::uint64_t, std::function<void()>> pathSubscribers_;
  std::uint64_t nextSubscriber_ = 0;
  // Owned subscriber lists are reached through this token, so a Cancellable
  // that outlives the monitor does nothing.
  std::shared_ptr<NetworkPathMonitor*> self_ = std::make_shared<NetworkPathMonitor*>(this);
  mutable std::mutex monitorMutex_;  // guards pathMonitor_ only
  std::shared_ptr<sysconfig::PathMonitor> pathMonitor_;
  std::shared_ptr<sysconfig::PathMonitor> currentMonitor() const;
};

std::string_view toString(NetworkPathMonitor::NetworkInterfaceType type);

}  // namespace zavo
