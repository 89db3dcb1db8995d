#include "TunnelExtension/ZVExtensionService.hpp"

#include <zavolib/zavo_auth_hooks.h>

#include <mutex>

#include "TunnelExtension/ProviderLog.hpp"

namespace zavo::extension {

namespace {

constexpr char kFile[] = "TunnelExtension/ZVExtensionService";

#define ZV_SERVICE_LOG(flag, function, ...)                                                          \
  do {                                                                                               \
    if (ProviderLog::wants(flag)) providerLogEmit((flag), kFile, (function), __LINE__, __VA_ARGS__); \
  } while (0)

struct Slots {
  std::mutex mutex;
  std::array<ZVExtensionService::FetchHandler, ZVExtensionService::fetchSlotCount> handlers;
};

Slots& slots() {
  static Slots* s = new Slots;  // lives for the process; connections may read it during exit
  return *s;
}

}  // namespace

ZVExtensionService::ZVExtensionService(std::function<void()> onRegisterApp, std::function<void()> onRegisterHelper,
                                       bool servesControlPlane)
    : onRegisterApp_(std::move(onRegisterApp)),
      onRegisterHelper_(std::move(onRegisterHelper)),
      servesControlPlane_(servesControlPlane) {}

void ZVExtensionService::setFetchHandler(FetchSlot slot, FetchHandler handler) {
  FetchHandler old;
  {
    std::lock_guard lock(slots().mutex);
    old = std::exchange(slots().handlers[static_cast<std::size_t>(slot)], std::move(handler));
  }
  // `old` (and whatever it holds) goes away outside the lock.
}

ZVExtensionService::FetchHandler ZVExtensionService::fetchHandler(FetchSlot slot) {
  std::lock_guard lock(slots().mutex);
  return slots().handlers[static_cast<std::size_t>(slot)];
}

void ZVExtensionService::clearFetchHandlers() {
  for (std::size_t i = 0; i < fetchSlotCount; ++i) setFetchHandler(static_cast<FetchSlot>(i), nullptr);
}

std::optional<ZVExtensionService::FetchSlot> ZVExtensionService::slotForSelector(std::string_view selector) {
  const auto& selectors = providerFetchSelectors();
  for (std::size_t i = 0; i < selectors.size(); ++i)
    if (selectors[i] == selector) return static_cast<FetchSlot>(i);
  return std::nullopt;
}

void ZVExtensionService::registerApp(std::function<void(bool)> reply) {
  if (onRegisterApp_) onRegisterApp_();
  ZV_SERVICE_LOG(LogFlag::debug, "registerApp(_:)", "App registered to IPC (1)");
  reply(true);
}

void ZVExtensionService::registerHelper(std::function<void(bool)> reply) {
  if (onRegisterHelper_) onRegisterHelper_();
  ZV_SERVICE_LOG(LogFlag::debug, "registerHelper(_:)", "Helper registered to IPC");
  reply(true);
}

void ZVExtensionService::answerIfRegister(std::function<void(bool)> reply) {
  ZV_SERVICE_LOG(LogFlag::info, "answerIfRegister(_:)", "answerIfRegister (1)");
  reply(true);
}

void ZVExtensionService::sendKeyToExtension(const std::optional<IPCBytes>& key) {
  // The key is neither logged nor kept: nothing in the extension uses it.
  ZV_SERVICE_LOG(LogFlag::info, "sendKeyToExtension(_:)", "get key from app");
  if (!key) ZV_SERVICE_LOG(LogFlag::info, "sendKeyToExtension(_:)", "key is nil");
}

void ZVExtensionService::sendDemTelemetry(const IPCBytes& data) {
  ZV_SERVICE_LOG(LogFlag::debug, "sendDemTelemetry(_:)", "Received DEM telemetry from the containing app");
  zavo_on_dem_telemetry(nullptr, data.data(), data.size());
}

void ZVExtensionService::providerFetch(std::string_view selector, std::function<void(std::optional<IPCBytes>)> reply) {
  const auto slot = slotForSelector(selector);
  if (!slot || (isControlPlaneFetch(selector) && !servesControlPlane_)) return reply(std::nullopt);
  auto handler = fetchHandler(*slot);
  reply(handler ? handler() : std::nullopt);
}

}  // namespace zavo::extension
