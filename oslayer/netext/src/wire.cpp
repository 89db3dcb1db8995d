#include "zavo/netext/wire.hpp"

#include "zavo/netext/types.hpp"

namespace zavo::netext {

xpc::Value plistToWire(const plist::Value& v) { return xpc::Value(v.toJSON()); }

std::optional<plist::Value> plistFromWire(const xpc::Value& v) {
  const auto* s = v.asString();
  if (!s) return std::nullopt;
  return plist::Value::tryFromJSON(*s);
}

xpc::Error toXpcError(const NEError& e) { return xpc::Error::remote(e.domain, e.code, e.description); }

NEError fromXpcError(const xpc::Error& e) {
  if (e.code == xpc::ErrorCode::Remote) return NEError{e.domain, e.domainCode, e.message};
  // The daemon could not be asked at all: the platform reports such calls as
  // failed configuration reads and writes.
  NEError out = NEError::vpn(NEVPNError::configurationReadWriteFailed, e.describe());
  if (e.code == xpc::ErrorCode::PeerNotAllowed) out.description = e.message;
  return out;
}

}  // namespace zavo::netext
