// Random bytes as a registration answer, as the Command awaited over a fresh
// tunnel, and as the certificate answer of a JSON registration answer.

#include <tunnel_commands/certificate.hpp>
#include <tunnel_commands/logging.hpp>
#include <tunnel_commands/registration.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace zavo::zavolib::commands;

class Host final : public RegistrationHost {
 public:
  void serviceMessage(Result, const std::string&) override {}
  void serverInfo(const std::string& name, uint32_t, const std::optional<std::string>& group) override {
    if (name.size() > kMaxPopNameLength || (group && group->size() > kMaxPopGroupLength)) __builtin_trap();
  }
  void chinaPop() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    registrationLogger()->set_level(spdlog::level::off);
    commandLogger()->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> bytes(data, size);
  Host host;
  RegistrationState state;
  readRegistrationResponse(bytes, state, host);
  if (state.dns_domains.size() > kMaxDnsDomains) __builtin_trap();
  checkRegistrationReply(bytes);
  CertificateStep step;
  applyCertificateAnswer(9, std::string_view(reinterpret_cast<const char*>(data), size), step);
  return 0;
}
