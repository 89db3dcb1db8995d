#pragma once
// The service's control plane for the core daemon: region lookup,
// registration with certificate issuing, renewal, online status, events,
// remote actions and log upload, over HTTPS (Boost.Beast, TLS 1.2 and 1.3, one
// request per connection). Every handshake asks for a client certificate
// without requiring one; the routes that need one answer nginx's 400 pages
// without it. Runs beside the PoPs as a simulator add-on: its listener has
// its own thread, its control requests ("control_plane", "cp_*") go through
// the simulator's control interface. README.md ("Control plane") has the
// routes and every choice made on the service's side.
#include <memory>
#include <optional>
#include <string>

#include <zavo/servicesim/control_plane_service.hpp>
#include <zavo/servicesim/simulator.hpp>

namespace zavo::servicesim {

class ControlPlane : public SimulatorAddon {
 public:
  explicit ControlPlane(ControlPlaneSpec spec);
  ~ControlPlane() override;

  // Makes the certificates in the chain's folder, then listens (in the
  // spec's namespace when it names one).
  void start(const CertChainFiles& certs) override;
  void stop() override;
  std::optional<nlohmann::json> control(const nlohmann::json& request) override;

  // "https://<host>:<port>" once started.
  std::string url() const;
  uint16_t port() const;
  // Null before start().
  ControlPlaneService* service();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Adds a control plane to the simulator the options will make; returns it.
std::shared_ptr<ControlPlane> attachControlPlane(SimulatorOptions& opts, ControlPlaneSpec spec);

}  // namespace zavo::servicesim
