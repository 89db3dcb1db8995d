#pragma once
// The module's named spdlog logger, "tuncmd". Made on first use with the
// sinks of the process's default logger; the library may set its level or
// sinks. Secrets (seeds, certificates, challenge answers) never reach it.

#include <spdlog/logger.h>

#include <memory>

namespace zavo::zavolib::commands {
std::shared_ptr<spdlog::logger> commandLogger();
}
