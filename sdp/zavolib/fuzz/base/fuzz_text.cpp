// Parsers of outside text: settings documents, Base64, subnets, ranges, URL
// decoding, numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/rt.hpp"
#include "base/zavo_json.hpp"
#include "base/zavo_settings.hpp"
#include "base/zavo_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zavo::zavolib::ZavoSettings s;
  s.fromJson(text, "fuzz");
  (void)s.toJson().dump();
  (void)zavo::rt::base64_decode(text);
  (void)zavo::rt::parseSubnet(text);
  ipv4_range r{};
  (void)ipr_parse_range_no(str_t{text.data(), text.size()}, &r);
  (void)ipr_parse_ipv4_subnet(str_t{text.data(), text.size()}, &r);
  std::vector<char> out(size + 1);
  url_decode(out.data(), text.c_str(), size);
  double d = 0;
  (void)zavo::parse_finite_double(text.c_str(), d);
  return 0;
}
