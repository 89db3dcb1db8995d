#include "ZavoNetworkUtils/DNSRelaySplitMode.hpp"


namespace zavo {

DNSRelaySplitMode dnsRelaySplitModeFromNumber(std::int64_t splitTunnelMode) {
  switch (splitTunnelMode) {
    case 1: return DNSRelaySplitMode::defaultToZavo;
    case 2: return DNSRelaySplitMode::defaultOut;
    default: return DNSRelaySplitMode::unspecified;
  }
}

bool isSplitInclude(DNSRelaySplitMode mode, bool legacyIsSplitInclude) {
  switch (mode) {
    case DNSRelaySplitMode::unspecified: return legacyIsSplitInclude;
    case DNSRelaySplitMode::defaultToZavo: return false;
    case DNSRelaySplitMode::defaultOut: return true;
  }
  return legacyIsSplitInclude;
}

}  // namespace zavo
