#pragma once
// The embeddable simulator: the PoPs of a scenario on one io_context thread,
// the test certificate chain, and the control interface, both as a function
// (control) and as a Unix socket that `zavo-servicesim ctl` talks to. Every
// call from another thread waits for the simulator thread at most a bounded
// time.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zavo/servicesim/cert_chain.hpp>
#include <zavo/servicesim/scenario.hpp>

namespace zavo::servicesim {

class Pop;

// A service that runs beside the PoPs with its own listener (the control
// plane, for one): started after the PoPs with the simulator's certificate
// chain, stopped with the simulator, and asked first for every control request.
class SimulatorAddon {
 public:
  virtual ~SimulatorAddon() = default;
  // On the thread that calls Simulator::start; throws when it cannot listen.
  virtual void start(const CertChainFiles& certs) = 0;
  virtual void stop() = 0;
  // The answer to a control request of its own, or nullopt for any other
  // command. Runs on the simulator thread; a throw becomes {"ok":false}.
  virtual std::optional<nlohmann::json> control(const nlohmann::json& request) = 0;
};

struct SimulatorOptions {
  Scenario scenario;
  std::filesystem::path certDir;  // made on first use; empty: a fresh temporary directory
  std::string controlSocket;      // empty: no socket (control() still works)
  // Called on the starting thread for each PoP once it listens (add-ons such as
  // the discovery DNS answers plug in here).
  std::function<void(Pop&)> onPopCreated;
  std::vector<std::shared_ptr<SimulatorAddon>> addons;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens every PoP (in its namespace when it names one) and starts the thread.
  void start();
  void stop();

  const CertChainFiles& certs() const;
  std::string rootPin() const;

  // One control request (same JSON as the socket); see README.md.
  nlohmann::json control(const nlohmann::json& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Handles one control request on the simulator thread; `reply` is called once.
void handleControl(Simulator::State& st, const nlohmann::json& req, std::function<void(nlohmann::json)> reply);

}  // namespace zavo::servicesim
