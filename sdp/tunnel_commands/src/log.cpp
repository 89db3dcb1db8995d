#include "log.hpp"

#include <tunnel_commands/logging.hpp>
#include <tunnel_commands/secret_mask.hpp>

#include <fmt/format.h>


namespace zavo::zavolib::commands::detail {

namespace {
std::shared_ptr<spdlog::logger> make(const char* name) {
  auto log = spdlog::get(name);
  if (!log) {
    auto def = spdlog::default_logger();
    log = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
    log->set_level(spdlog::level::debug);
    spdlog::register_logger(log);
  }
  return log;
}
}  // namespace

std::shared_ptr<spdlog::logger> logger(Module m) {
  static const std::shared_ptr<spdlog::logger> tuncmd = make("tuncmd");
  static const std::shared_ptr<spdlog::logger> reg = make("register");
  static const std::shared_ptr<spdlog::logger> posture = make("posture");
  switch (m) {
    case Module::registration: return reg;
    case Module::posture: return posture;
    default: return tuncmd;
  }
}

}  // namespace zavo::zavolib::commands::detail

namespace zavo::zavolib::commands {
std::shared_ptr<spdlog::logger> commandLogger() { return detail::logger(detail::Module::tuncmd); }
std::shared_ptr<spdlog::logger> registrationLogger() { return detail::logger(detail::Module::registration); }
std::shared_ptr<spdlog::logger> postureLogger() { return detail::logger(detail::Module::posture); }
}  // namespace zavo::zavolib::commands

namespace zavo::zavolib::commands::detail {

std::string masked(std::size_t length) { return maskedSecret(length); }

}  // namespace zavo::zavolib::commands::detail
