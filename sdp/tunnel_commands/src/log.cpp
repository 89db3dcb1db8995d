#include "log.hpp"

#include <tunnel_commands/logging.hpp>

#include <fmt/format.h>

#include <mutex>

namespace zavo::zavolib::commands::detail {

std::shared_ptr<spdlog::logger> logger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> log;
  std::call_once(once, [] {
    log = spdlog::get("tuncmd");
    if (!log) {
      auto def = spdlog::default_logger();
      log = std::make_shared<spdlog::logger>("tuncmd", def->sinks().begin(), def->sinks().end());
      log->set_level(spdlog::level::debug);
      spdlog::register_logger(log);
    }
  });
  return log;
}

}  // namespace zavo::zavolib::commands::detail

namespace zavo::zavolib::commands {
std::shared_ptr<spdlog::logger> commandLogger() { return detail::logger(); }
}  // namespace zavo::zavolib::commands

namespace zavo::zavolib::commands::detail {

std::string masked(std::size_t length) { return fmt::format("<{} bytes hidden>", length); }

}  // namespace zavo::zavolib::commands::detail
