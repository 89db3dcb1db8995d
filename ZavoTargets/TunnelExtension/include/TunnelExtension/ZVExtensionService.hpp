#pragma once
// The object the extension exports on every accepted IPC connection. It
// answers registrations at once, hands telemetry to the tunnel library and
// serves the seven fetch requests from process-wide slots that the provider
// fills while its tunnel runs.
#include <SharedFiles/TunnelExtensionIPC.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace zavo::extension {

class ZVExtensionService final : public ProviderCommunication {
 public:
  // The fetch slots, in the order of their selectors.
  enum class FetchSlot : std::size_t {
    connectionStatus,
    controlPlaneConnectionStatus,
    statistics,
    controlPlaneStatistics,
    controlPlaneEnablement,
    registrationSnapshot,
    selectedUserIds,
  };
  static constexpr std::size_t fetchSlotCount = 7;
  using FetchHandler = std::function<std::optional<IPCBytes>()>;

  // `servesControlPlane`: the peer may read the control-plane slots (the
  // root helper); other peers get null from them.
  ZVExtensionService(std::function<void()> onRegisterApp, std::function<void()> onRegisterHelper,
                     bool servesControlPlane);

  // The process-wide slots. Set by the provider at its tunnel start, emptied
  // (null) at its clean-up; safe from any thread. A handler runs on the
  // calling connection's queue, without the slots' lock.
  static void setFetchHandler(FetchSlot slot, FetchHandler handler);
  static FetchHandler fetchHandler(FetchSlot slot);
  static void clearFetchHandlers();
  static std::optional<FetchSlot> slotForSelector(std::string_view selector);

  void registerApp(std::function<void(bool)> reply) override;
  void registerHelper(std::function<void(bool)> reply) override;
  void sendKeyToExtension(const std::optional<IPCBytes>& key) override;
  void sendDemTelemetry(const IPCBytes& data) override;
  void providerFetch(std::string_view selector, std::function<void(std::optional<IPCBytes>)> reply) override;
  void answerIfRegister(std::function<void(bool)> reply) override;

 private:
  const std::function<void()> onRegisterApp_;
  const std::function<void()> onRegisterHelper_;
  const bool servesControlPlane_;
};

}  // namespace zavo::extension
