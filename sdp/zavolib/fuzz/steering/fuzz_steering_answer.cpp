// A PoP's status answer as steering reads it: whatever the text, the parse
// either refuses it or fills the candidate with terminated texts, and the
// report built from it is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "steering/steering.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavo::zavolib::steering_candidate c{};
  std::string addr;
  if (!zavo::zavolib::steering_parse_status_answer(reinterpret_cast<const char*>(data), size, c, addr)) return 0;
  if (strnlen(c.pop_cc, sizeof c.pop_cc) > 2 || strnlen(c.client_cc_by_pop, sizeof c.client_cc_by_pop) > 2 ||
      strnlen(c.pop_name, sizeof c.pop_name) >= sizeof c.pop_name || addr.size() > 499) {
    __builtin_trap();
  }
  zavo::zavolib::SteeringReport r;
  r.init();
  r.setCandidatesPostProbing(&c, 1);
  r.addProhibitedLocation(c.pop_name);
  if (!nlohmann::json::accept(r.toJsonText())) __builtin_trap();
  return 0;
}
