#pragma once
// Whether the DNS relay's suffix list includes or excludes; the provider
// stop reasons and their texts are re-exported from oslayer/netext.
#include <cstdint>
#include <string>
#include <zavo/netext/provider_stop_reason.hpp>

namespace zavo {

enum class DNSRelaySplitMode {
  unspecified,    // any number but 1 and 2 of the split-tunnel mode: the older rule decides
  defaultToZavo,  // 1: DNS goes through the service; the suffixes are exceptions
  defaultOut,     // 2: DNS goes out locally; the suffixes go through the tunnel
};

// The case for a split-tunnel mode number (SplitTunnelMode).
DNSRelaySplitMode dnsRelaySplitModeFromNumber(std::int64_t splitTunnelMode);

// The split-include flag to use, given the one the older rule gives.
bool isSplitInclude(DNSRelaySplitMode mode, bool legacyIsSplitInclude);

// The provider stop reasons live with the network-extension stand-in.
using netext::NEProviderStopReason;
using netext::description;

}  // namespace zavo
