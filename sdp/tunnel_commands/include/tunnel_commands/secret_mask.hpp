// How secrets appear where a text or a log line would otherwise carry them:
// a fixed mask in texts handed on (so the length is not revealed either) and
// the length alone in log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavo::zavolib::commands {

// Replaces a secret value (the always-on bypass seed) in a JSON text.
inline constexpr std::string_view kMaskedSecretText = "________________";

// "<N bytes hidden>" for log lines.
std::string maskedSecret(std::size_t length);

}  // namespace zavo::zavolib::commands
