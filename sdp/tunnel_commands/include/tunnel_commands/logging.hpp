#pragma once
// The module's named spdlog loggers, one per log module of the tunnel
// library: "tuncmd" (commands), "register" (registration), "posture". Made on
// first use with the sinks of the process's default logger; the library may
// set their levels or sinks. Secrets (seeds, certificates, challenge answers)
// never reach them.

#include <spdlog/logger.h>

#include <memory>

namespace zavo::zavolib::commands {
std::shared_ptr<spdlog::logger> commandLogger();
std::shared_ptr<spdlog::logger> registrationLogger();
std::shared_ptr<spdlog::logger> postureLogger();
}
