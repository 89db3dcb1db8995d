#include "zavo/platform/zavo_configuration.hpp"

namespace zavo::platform {

const std::unordered_map<std::string, ZavoConfiguration::Settings> ZavoConfiguration::env_config_map{
    {"prod", {}},
    {"sta", {}},
    {"ci", {}},
    {"dev", {{"ignore_unavailable_revocation", true}}},
    {"test", {{"ignore_unavailable_revocation", true}}},
    {"local", {}},
    {"default", {{"ignore_unavailable_revocation", false}}},
};

}  // namespace zavo::platform
