// resolv.conf and systemd state files are read from disk and may hold anything.
#include "zavo/sysconfig/dns_config.hpp"
#include "zavo/sysconfig/proxies.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)zavo::sysconfig::parseResolvConf(text);
  (void)zavo::sysconfig::parseServerList(text);
  (void)zavo::sysconfig::stateFileValue(text, "SERVERS");
  (void)zavo::sysconfig::parseProxy(text);
  return 0;
}
