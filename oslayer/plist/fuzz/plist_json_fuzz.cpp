// Any bytes: decoding either fails cleanly or gives a value whose encoding
// decodes back to an equal value.
#include "zavo/plist/plist.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zavo::plist::Value;
  auto v = Value::tryFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto again = Value::fromJSON(v->toJSON());
  if (!(again == *v)) std::abort();
  return 0;
}
