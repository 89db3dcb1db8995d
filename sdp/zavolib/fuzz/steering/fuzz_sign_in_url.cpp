// The sign-in URL a captive network hands over: whatever it holds, the text
// made usable for the host is a terminated http(s) URL of the reported length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "steering/captive_portal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::zavolib;
  // As the probe leaves it: a fixed buffer, possibly without a terminator.
  std::vector<char> buf(kRedirectUrlSize, '\0');
  std::memcpy(buf.data(), data, size < buf.size() ? size : buf.size());
  const size_t len = captive_portal_ensure_redirect_url(buf.data(), buf.size());
  if (len != std::strlen(buf.data()) || len == 0 || !isAcceptableSignInUrl(buf.data())) std::abort();
  return 0;
}
