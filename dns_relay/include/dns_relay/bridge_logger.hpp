#pragma once
// The engine's logger: every line goes to the process-wide callback
// (dns_relay_set_log_callback), or to standard error as
// "[dns-relay:<function>:<line>] <message>" when none is installed. Lines
// below the threshold the receiver set are dropped before formatting.
#include "zavo_rt/logger.hpp"

namespace dns_relay {

class BridgeLogger final : public zavo::rt::ILogger {
 public:
  ~BridgeLogger() override = default;
  void vlog(zavo::rt::LogLevel level, const char* func, int line, const char* fmt, va_list ap) override;
  bool wants(zavo::rt::LogLevel level) const override;
};

}  // namespace dns_relay
