#include "zavo/platform/signature_verifier.hpp"

namespace zavo::platform {

xpc::PeerRequirement InstalledProgramVerifier::clientRequirement(const std::string& name) const {
  // The experience service is reached by the user's own client.
  if (name == "dem-app") return xpc::PeerRequirement::productProgram();
  return xpc::PeerRequirement::productProgram().withUids({0});
}

xpc::PeerRequirement InstalledProgramVerifier::serviceRequirement(const std::string& /*name*/) const {
  return xpc::PeerRequirement::productProgram().withUids({0});
}

}  // namespace zavo::platform
