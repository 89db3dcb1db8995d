#pragma once
// The product's peer requirement for its local services, and the two ways of
// applying it: on the listener itself, so that a non-matching peer is refused
// before the delegate sees it, and per connection inside the delegate.
//
// On Linux the requirement is "an installed program of the product": the
// peer's running program must be one of the files in the product's program
// directory, owned by root and writable by nobody else (see zavo::xpc::checkPeer).
#include <zavo/xpc/connection.hpp>
#include <zavo/xpc/listener.hpp>
#include <zavo/xpc/peer.hpp>

namespace zavo {

struct NSXPCListenerValidation {
  NSXPCListenerValidation() = delete;

  // Any program installed in zavo::paths::programBinDir(), root-owned.
  static xpc::PeerRequirement zavoCodeSigningRequirement();

  // Makes `listener` refuse every peer that is not a product program. The
  // uid rules the listener already has for its role are kept.
  static void configureZavoCodeSigningRequirement(xpc::Listener& listener);

  // Checks the peer of a new connection (before it is resumed). On refusal
  // logs one error line ("peer credentials unavailable: ...", "allowlist
  // unavailable: ..." or "peer not allowed: ..."), invalidates the connection
  // and returns false.
  static bool validate(xpc::Connection& connection);
};

}  // namespace zavo
