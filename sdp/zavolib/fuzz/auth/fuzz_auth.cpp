// The service's answers that reach the authentication state: the first byte
// picks the login answer (JSON), the posture verdict (protobuf) or the
// configuration document (JSON); the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "auth/zavo_auth_state.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"

namespace {
context* fuzzContext() {
  static context* ctx = [] {
    zavo_init(0);
    create_context_args args{};
    callbacks cbs{};
    context* c = zavo::zavolib::zavoCreateContext(&args, &cbs, nullptr, nullptr);
    c->state = STATE_AUTHENTICATED;
    return c;
  }();
  return ctx;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  context* ctx = fuzzContext();
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: zavo_handle_unauthenticated_response(ctx, body.c_str()); break;
    case 1: ctx->auth->handlePostureAnswer(body.data(), body.size()); break;
    default: ctx->auth->onConfigurationText(body); break;
  }
  // What the answers queued for the worker runs here; the context stays usable.
  ctx->auth->drain();
  ctx->interrupt->clear();
  ctx->state = STATE_AUTHENTICATED;
  return 0;
}
