#include "TunnelExtension/ConnectionDecisions.hpp"

#include <zavolib/zavo_errors.h>

#include <cstdlib>

namespace zavo::connectiondecisions {

namespace {
long long magnitude(std::int32_t code) { return std::llabs(static_cast<long long>(code)); }
}  // namespace

bool isTransientConnectionError(std::int32_t code) {
  switch (magnitude(code)) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
    case 15: case 23: case 29: case 30: case 32: case 38: case 49: case 61:
    case 102: case 104: case 105: case 106: case 107: case 108:
      return true;
    default:
      return false;
  }
}

bool isNetworkConnectionError(std::int32_t code) {
  switch (magnitude(code)) {
    case 2: case 7: case 8: case 29: case 30: case 32: case 38: case 61:
    case 102: case 104: case 105: case 106:
      return true;
    default:
      return false;
  }
}

bool errorEndsConnectionAttempt(std::int32_t code) { return zavo_error_ends_connection_attempt(code); }

}  // namespace zavo::connectiondecisions
