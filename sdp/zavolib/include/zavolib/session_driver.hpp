// Session driver internals: connecting to one PoP address and registering
// over the fresh tunnel. zavo_run (zavo_session.h) drives them.
#pragma once

#include <tunnel_commands/registration.hpp>

#include <netinet/in.h>

#include "zavolib/connect_strategy.hpp"
#include "zavolib/context.hpp"

namespace zavo::zavolib {

// Parses a numeric address and port into `out`; false for anything else.
bool parsePopAddress(const char* text, uint16_t port, sockaddr_storage& out);

// Opens the secure channel to `pop`: DTLS, then TLS over TCP when DTLS fails
// and TCP is allowed (TLS only when the context forces TCP). 0 or a positive
// library code.
int tunnel_connect(context* ctx, const sockaddr_storage& pop);

// Sends the registration over the fresh tunnel and waits for its answer (at
// most `timeoutSec`); fills the context's address, DNS servers and PoP
// identity. 0 or a positive library code.
int pop_register(context* ctx, const commands::DeviceInfo& device, int timeoutSec);

// The device information from the host's get_device_info (Linux defaults
// when it has none).
commands::DeviceInfo deviceInfoFromHost(context* ctx);

void tunnel_disconnect(context* ctx);

// The connection strategy's view of the session's secure channel, socket
// set-up and registration (the same calls tunnel_connect and pop_register
// make for a numeric destination).
class SessionPopTransport final : public IPopTransport {
 public:
  SessionPopTransport(context* ctx, commands::DeviceInfo device, int registerTimeoutSec)
      : ctx_(ctx), device_(std::move(device)), registerTimeoutSec_(registerTimeoutSec) {}
  int initClient(bool tcp) override;
  void closeClient() override;
  int setupSocket(const sockaddr_storage& pop, uint16_t local_port, bool tcp, int* fd) override;
  void socketReady(int fd) override;
  int handshake(int timeout_sec) override;
  int registerPop() override;
  void disconnect() override;

 private:
  context* ctx_;
  commands::DeviceInfo device_;
  int registerTimeoutSec_;
  sockaddr_storage pop_{};
};

}  // namespace zavo::zavolib
