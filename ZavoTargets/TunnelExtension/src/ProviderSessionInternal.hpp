#pragma once
// Shared by the provider's start, loop and exit sources.
#include <zavo/netext/types.hpp>
#include <zavolib/zavolib.h>

#include <cstdint>
#include <string>

namespace zavo {

// An error of the tunnel-provider domain.
inline netext::NEError providerError(std::int64_t code, std::string description) {
  return netext::NEError{std::string(netext::kNETunnelProviderErrorDomain), code, std::move(description)};
}

// The library callback table with the provider's handlers.
callbacks providerCallbackTable();


}  // namespace zavo
