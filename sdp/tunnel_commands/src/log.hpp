#pragma once
// The module's named logger ("tuncmd"). It shares the sinks of the process's
// default logger when it is first made, so its lines go wherever the process
// logs; tests add their own sink to capture the texts.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace zavo::zavolib::commands::detail {

// Log modules of the tunnel library that this module writes to.
enum class Module { tuncmd, registration, posture };

std::shared_ptr<spdlog::logger> logger(Module m = Module::tuncmd);

// A secret's stand-in for a log line: its length only.
std::string masked(std::size_t length);

}  // namespace zavo::zavolib::commands::detail

#define TC_LOG(lvl, ...) ::zavo::zavolib::commands::detail::logger()->log(lvl, __VA_ARGS__)
#define TC_TRACE(...) TC_LOG(spdlog::level::trace, __VA_ARGS__)
#define TC_DEBUG(...) TC_LOG(spdlog::level::debug, __VA_ARGS__)
#define TC_INFO(...) TC_LOG(spdlog::level::info, __VA_ARGS__)
#define TC_WARN(...) TC_LOG(spdlog::level::warn, __VA_ARGS__)
#define TC_ERROR(...) TC_LOG(spdlog::level::err, __VA_ARGS__)

#define REG_LOG(lvl, ...) \
  ::zavo::zavolib::commands::detail::logger(::zavo::zavolib::commands::detail::Module::registration)->log(lvl, __VA_ARGS__)
#define POSTURE_LOG(lvl, ...) \
  ::zavo::zavolib::commands::detail::logger(::zavo::zavolib::commands::detail::Module::posture)->log(lvl, __VA_ARGS__)
