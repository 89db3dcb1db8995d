// The payload of "updateTunnelOptions___:" comes from another process: parse
// it, run it through every option rule, and turn each kept value into a
// settings value the way saving does.
#include <zavo/plist/plist.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ZavoSharedUtils/AppProvidedTunnelOptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace opts = zavo::AppProvidedTunnelOptions;
  auto parsed = opts::optionsFromPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto options = opts::activeUserOptions(*parsed);
  if (options.size() != opts::activeUserKeys.size()) std::abort();
  auto merged = opts::mergeActiveUserKeys(options, *parsed);
  opts::OptionalOptionDictionary cache;
  opts::applyActiveUserOptions(merged, cache);
  opts::preserveActiveUserOptions(options, cache);
  if (cache.size() < opts::activeUserKeys.size()) std::abort();
  for (const auto& [key, value] : options)
    if (!value.is_null()) (void)zavo::plist::Value::tryFromJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}
