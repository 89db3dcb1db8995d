#include <tunnel_commands/secret_mask.hpp>

#include <fmt/format.h>

namespace zavo::zavolib::commands {

std::string maskedSecret(std::size_t length) { return fmt::format("<{} bytes hidden>", length); }

}  // namespace zavo::zavolib::commands
