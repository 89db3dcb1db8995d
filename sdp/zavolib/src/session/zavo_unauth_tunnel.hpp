// The service's JSON answer to an unauthenticated registration, a login or a
// logout, parsed into the record zavolib/zavo_auth.h defines
// (zavo_unauth_tunnel_register_response: device-code login data, the
// certificate step's hint and encrypted challenge). Log module "zavoapi";
// tokens never reach a log line.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>

#include "zavolib/zavo_auth.h"

namespace zavo::zavolib {

class ZavoUnauthTunnelRegisterResponse {
 public:
  ZavoUnauthTunnelRegisterResponse();
  ~ZavoUnauthTunnelRegisterResponse();
  ZavoUnauthTunnelRegisterResponse(const ZavoUnauthTunnelRegisterResponse&) = delete;
  ZavoUnauthTunnelRegisterResponse& operator=(const ZavoUnauthTunnelRegisterResponse&) = delete;

  zavo_unauth_tunnel_register_response* record() { return &rec_; }
  const zavo_unauth_tunnel_register_response* record() const { return &rec_; }

 private:
  zavo_unauth_tunnel_register_response rec_{};
};

// None (logged) when the text is not JSON.
std::unique_ptr<ZavoUnauthTunnelRegisterResponse> unauth_tun_parse_register_json(const char* text);

// The device-code login's user code when the answer left it out: the
// "user_code" query parameter of the complete URL, else a run of 6 or more
// capitals and digits standing alone in the message. Texts longer than
// 4,096 characters are not searched.
std::string headlessExtractUserCode(const char* verificationUrlComplete, const char* message);

}  // namespace zavo::zavolib
