// Worker-side halves of the session status: publishing the RTT record and
// the session start and end log blocks.
#pragma once

#include "base/context.hpp"
#include "zavolib/session_status.h"
#include <tunnel_commands/pending.hpp>

namespace zavo::zavolib {

// Stores the record where zavo_get_rtt reads it (worker thread).
void publish_rtt(context* ctx, const commands::RttStats& rtt);

// Records the session start time; with printBlock (the context's first
// session) logs the session start block (level 2).
void note_session_start(context* ctx, bool printBlock);
// Records the session end time and logs the session end block (level 2).
void print_session_end(context* ctx);

// A tunnel is up: keeps the context's facts for telemetry current (the PoP
// becomes the previous connected PoP, the transport decides TCP mode, the
// context has been connected).
void publish_tunnel_facts(context* ctx);

}  // namespace zavo::zavolib
