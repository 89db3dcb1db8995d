// The service's registration result text read as a code: any bytes give
// nothing, a single space, or one of the table's texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZavoClientCore/RegistrationErrorText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavo::RegisterResponse response;
  response.vpn_reg_result = std::string(reinterpret_cast<const char*>(data), size);
  auto text = zavo::registrationErrorText(response);
  if (text && (text->empty() || text->size() > 60)) std::abort();
  return 0;
}
