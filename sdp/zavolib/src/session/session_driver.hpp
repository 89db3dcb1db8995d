// Session driver internals: connecting to one PoP address and registering
// over the fresh tunnel. zavo_run (zavo_session.h) drives them.
#pragma once

#include <tunnel_commands/registration.hpp>

#include <netinet/in.h>

#include <span>
#include <string>
#include <vector>

#include "session/connect_strategy.hpp"
#include "base/context.hpp"

namespace zavo::zavolib {

// Parses a numeric address and port into `out`; false for anything else.
bool parsePopAddress(const char* text, uint16_t port, sockaddr_storage& out);

// Opens the secure channel to `pop` (a numeric destination of zavo_run):
// DTLS, then TLS over TCP when DTLS fails and TCP is allowed (TLS only when
// the context forces TCP), one attempt each on tunnel_connect_channel. 0 or a
// positive library code (ERR_USER_INTERRUPTED after a stop).
int tunnel_connect_direct(context* ctx, const sockaddr_storage& pop);

// Sends the registration over the fresh tunnel and waits for its answer (at
// most `timeoutSec`); fills the context's address, DNS servers and PoP
// identity. 0 or a positive library code.
int pop_register(context* ctx, const commands::DeviceInfo& device, int timeoutSec);

// The device information from the host's get_device_info (Linux defaults
// when it has none).
commands::DeviceInfo deviceInfoFromHost(context* ctx);
commands::DeviceInfo deviceInfoFromRecord(const device_info& in);

// Shared by both registration forms: the request from the device
// information and the context's capabilities (0 or ERR_REGISTER), and the
// answer applied to the context (address, DNS servers, PoP identity; 0 or
// the refusal's code, the context unchanged then).
int build_registration_request(context* ctx, const commands::DeviceInfo& device, commands::RegistrationRequest& req);
int apply_registration_answer(context* ctx, std::span<const uint8_t> answer, commands::RegistrationState& st);

// One request over the block transport before the worker loop runs: waits
// at most `timeoutMs` for the answer, reading whole tunnel messages (the
// block transport's own packets only) and running its timers. 0 and the
// answer's body, ERR_TDT_NETWORK_FAILED, ERR_SERVER_NOT_RESPONDING or a read
// error. Every block-transport session is closed afterwards.
int tdt_exchange(context* ctx, const std::string& url, bool isGet, const std::vector<uint8_t>& data, bool upload,
                 std::string& body, uint32_t timeoutMs);

// Drains the worker pipe and drops the queued packets (worker thread only).
void flush_worker_pipe(context* ctx);

void tunnel_disconnect(context* ctx);

// The connection strategy's view of the session's secure channel, socket
// set-up and registration (the same calls tunnel_connect_direct and
// pop_register make for a numeric destination; tunnel_connect drives the same
// channel calls).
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
