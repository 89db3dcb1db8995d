#pragma once
// Whether the user may configure a local split tunnel.
#include <memory>

#include "ZavoSharedUtils/ActiveUserStorage.hpp"

namespace zavo {

class SplitTunnelConfigurationPolicy {
 public:
  virtual ~SplitTunnelConfigurationPolicy() = default;
  virtual bool canConfigureLocalSplitTunnel() const = 0;
};

// Never on a per-application tunnel; otherwise the shared setting
// "allowLocalSplitTunnelConfig".
class DefaultSplitTunnelConfigurationPolicy final : public SplitTunnelConfigurationPolicy {
 public:
  explicit DefaultSplitTunnelConfigurationPolicy(std::shared_ptr<ActiveUserStorage> storage)
      : storage_(std::move(storage)) {}
  bool canConfigureLocalSplitTunnel() const override;

 private:
  std::shared_ptr<ActiveUserStorage> storage_;
};

// For processes and builds where local split tunnelling is never offered.
class DisabledSplitTunnelConfigurationPolicy final : public SplitTunnelConfigurationPolicy {
 public:
  bool canConfigureLocalSplitTunnel() const override { return false; }
};

}  // namespace zavo
