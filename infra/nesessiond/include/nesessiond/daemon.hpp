#pragma once
// nesessiond: the operating system's part in network extensions. It keeps
// the saved tunnel and DNS-proxy configurations and the extension
// registrations, runs one fresh provider process per session, relays calls
// between clients and providers, announces the six VPN statuses and applies
// on-demand rules. Everything it keeps lives on one serial queue.
#include <zavo/xpc/peer.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zavo::nesessiond {

// The root-only deployment settings, /etc/zavo/nesessiond.json.
struct DeploymentSettings {
  // Extension identifier -> installed program (file name in /opt/zavo/bin).
  std::map<std::string, std::string> extensions;
  std::chrono::milliseconds stopReplyTimeout{15000};
  std::chrono::milliseconds exitTimeout{5000};
  std::chrono::milliseconds killTimeout{5000};
  std::chrono::milliseconds onDemandMinDelay{1000};
  std::chrono::milliseconds onDemandMaxDelay{60000};
  std::chrono::milliseconds onDemandStableAfter{10000};
  std::size_t maxConfigurations = 16;
  std::size_t maxConfigurationBytes = 1 << 20;

  static DeploymentSettings defaults();
  // The file when it is root-owned and writable by nobody else; otherwise
  // (or when it cannot be read) the defaults, with one logged line.
  static DeploymentSettings load();
};

struct DaemonOptions {
  // Where to listen; default paths::systemServiceSocket(kServiceName).
  std::filesystem::path socket;
  // Who may connect; default any installed program, any uid.
  xpc::PeerRequirement clientRequirement = xpc::PeerRequirement::productProgram();
  // Follow the network path for on-demand (off: the path counts as satisfied).
  bool watchPath = true;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Reads the settings, preferences and journal, cleans up after sessions of
  // a previous run, starts listening and applies on-demand rules. Throws
  // std::system_error when the service socket cannot be bound.
  void start();
  // Stops every session (reason none) and waits for the providers to end,
  // bounded by the stop time-outs.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zavo::nesessiond
