// The deployment environments the platform knows and the settings each one
// changes from the defaults.
#pragma once

#include <any>
#include <string>
#include <unordered_map>

namespace zavo::platform {

struct ZavoConfiguration {
  using Settings = std::unordered_map<std::string, std::any>;
  // "prod", "sta", "ci", "dev", "test", "local", "default".
  static const std::unordered_map<std::string, Settings> env_config_map;
};

}  // namespace zavo::platform
