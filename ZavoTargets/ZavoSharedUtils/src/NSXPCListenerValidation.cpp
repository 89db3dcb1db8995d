#include "ZavoSharedUtils/NSXPCListenerValidation.hpp"

#include <spdlog/spdlog.h>

namespace zavo {

xpc::PeerRequirement NSXPCListenerValidation::zavoCodeSigningRequirement() {
  // Evaluated afresh each time: the program directory follows ZAVO_ROOT.
  return xpc::PeerRequirement::productProgram();
}

void NSXPCListenerValidation::configureZavoCodeSigningRequirement(xpc::Listener& listener) {
  auto requirement = zavoCodeSigningRequirement();
  requirement.uids = listener.peerRequirement().uids;
  listener.setPeerRequirement(std::move(requirement));
}

bool NSXPCListenerValidation::validate(xpc::Connection& connection) {
  const xpc::PeerCheck check = connection.verifyPeer(zavoCodeSigningRequirement());
  if (check.ok()) return true;
  spdlog::error("[NSXPCListener+Validation] validate(_:) {}", xpc::describeRefusal(check));
  connection.invalidate();
  return false;
}

}  // namespace zavo
