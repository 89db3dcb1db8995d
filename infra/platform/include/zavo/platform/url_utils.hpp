// URL parts through libcurl's URL interface.
#pragma once

#include <string>

#include "zavo/platform/value_or_error.hpp"

namespace zavo::platform::urlutils {

// The path of `url` as libcurl gives it ("/" when the URL has none; no query,
// no fragment). The URL must have a scheme; nothing is guessed or encoded.
ValueOrError<std::string> extract_path_from_url(const std::string& url);

}  // namespace zavo::platform::urlutils
