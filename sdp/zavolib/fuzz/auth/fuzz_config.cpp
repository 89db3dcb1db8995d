// The pushed configuration document and its merge document (split at the
// first NUL byte), the in-place seed redaction, the allow-disable-VPN
// range list and the service's register answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "rollout/gp_value_parser.hpp"
#include "auth/zavo_config.hpp"
#include "auth/zavo_split_tunnel.hpp"
#include "session/zavo_unauth_tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string config = all.substr(0, nul);
  const std::string merge = nul == std::string::npos ? std::string() : all.substr(nul + 1);

  try {
    zavo::platform::GPValueParser parser(zavo::platform::OSPlatform::Linux, std::string("6.1"), 42u, nullptr);
    zavo::zavolib::ZavoConfig cfg(config, merge, std::move(parser));
    const zavo_configuration_update* c = cfg.record();
    if (c->split_tunnel != nullptr && c->split_tunnel->include.num_subnets < 0) std::abort();
    if (c->dns != nullptr && c->dns->num_servers < 0) std::abort();
  } catch (const std::runtime_error&) {
  }

  std::vector<char> text(config.begin(), config.end());
  text.push_back('\0');
  const size_t before = std::strlen(text.data());
  zavo_redact_config_json(text.data());
  if (std::strlen(text.data()) != before) std::abort();  // in place, same length

  zavo::zavolib::unauth_tun_parse_register_json(config.c_str());

  zavo_subnet_entry* entries = nullptr;
  int32_t count = 0;
  zavo::zavolib::ZavoSplitTunnelConfig::parseDisableVpnRanges(merge.c_str(), &entries, &count);
  for (int32_t i = 0; i < count; ++i)
    if (entries[i].prefix_len < 0 || entries[i].prefix_len > 32) std::abort();
  zavo_free_subnet_array(entries, count);
  return 0;
}
