#pragma once
// The connection loop's classifications of library result codes. Each is a
// pure function of the code's absolute value, so a code and its negation are
// classified alike. The provider's state-based decisions (retry allowed,
// PoP failure, previous-PoP reconnect, bounded first sweep) are members of
// PacketTunnelProvider; docs/tunnel-extension-connection.md lists the other
// names these go by.
#include <cstdint>

namespace zavo::connectiondecisions {

// Transient failures: a later attempt may succeed (1-8, 15, 23, 29, 30, 32,
// 38, 49, 61, 102, 104-108).
bool isTransientConnectionError(std::int32_t code);
// Failures of the local network (2, 7, 8, 29, 30, 32, 38, 61, 102, 104-106);
// all of them are transient too.
bool isNetworkConnectionError(std::int32_t code);
// The library's answer: the failure ends the connection attempt.
bool errorEndsConnectionAttempt(std::int32_t code);

// The candidate limit of the bounded first sweep (connect_arg.candidate_limit).
inline constexpr std::uint8_t limitedSteeringCandidateCount = 2;

}  // namespace zavo::connectiondecisions
