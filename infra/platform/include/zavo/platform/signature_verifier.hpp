// Who may talk to a manager, and whom a manager may talk to. Both ends of
// every native IPC link are checked before any frame is read or sent; an
// empty verifier means the product's rules below, never "anyone".
#pragma once

#include "zavo/xpc/peer.hpp"

#include <string>

namespace zavo::platform {

class ISignatureVerifier {
 public:
  virtual ~ISignatureVerifier() = default;
  // What a process connecting to the manager named `name` must be.
  virtual xpc::PeerRequirement clientRequirement(const std::string& name) const = 0;
  // What the process serving the manager named `name` must be.
  virtual xpc::PeerRequirement serviceRequirement(const std::string& name) const = 0;
};

// The product's rules: every peer is an installed program of the product.
// "CoreDaemon" admits clients running as root only; "dem-app" (the experience
// service, which the user's client reaches) admits any uid; other names admit
// root only. Every service must run as root.
class InstalledProgramVerifier : public ISignatureVerifier {
 public:
  xpc::PeerRequirement clientRequirement(const std::string& name) const override;
  xpc::PeerRequirement serviceRequirement(const std::string& name) const override;
};

}  // namespace zavo::platform
