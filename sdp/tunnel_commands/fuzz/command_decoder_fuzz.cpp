// Random bytes as a received tunnel command and as the bodies of the in-tunnel
// routes that carry tunnel-command messages.

#include <tunnel_commands/dispatcher.hpp>
#include <tunnel_commands/logging.hpp>
#include <tunnel_commands/posture.hpp>
#include <tunnel_commands/reports.hpp>

#include <cstddef>
#include <cstdint>

namespace {

using namespace zavo::zavolib::commands;

class Host final : public CommandHost {
 public:
  Result writeToTunnel(std::span<const uint8_t> m) override {
    // Whatever is answered must be a well-formed tunnel message.
    if (!readTunnelHeader(m)) __builtin_trap();
    return Result::ERR_OK;
  }
  void reportStep(std::string_view, std::string_view, std::string_view, int) override {}
  void forgetCurrentPop() override {}
  void receivedConfiguration(const ConfigurationUpdate&) override {}
  uint32_t deviceOsType() const override { return 3; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    commandLogger()->set_level(spdlog::level::off);
    postureLogger()->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  static Host host;
  static CommandDispatcher dispatcher(host);
  const std::span<const uint8_t> bytes(data, size);
  RxTiming timing{1, 2};
  dispatcher.handle(bytes, size % 2 ? &timing : nullptr);
  handleLogoutNotify(bytes);
  handleGetStats(bytes, SeqCounters{1, 2, 3});
  handleUserNotification(bytes, true);
  readDetectedNetworksResponse(bytes);
  posture::readVerdict(bytes, true, true);
  return 0;
}
