#pragma once
// Opening a URL in the user's desktop session with xdg-open. A root process
// opens it in the console user's session, as that user.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zavo::desktop {

// A URL that may be handed to xdg-open: a scheme (letters, digits, '+', '-',
// '.') followed by ':', or an absolute path; no control characters, at most
// 8 KiB. Anything else (an option such as "--help", an empty text) is refused.
bool isOpenableURL(std::string_view url);

// Starts `xdg-open <url>` (found on PATH, argv only, no shell) without
// waiting for it. As root, the program runs as the console user with that
// user's runtime directory and session bus; without a console user, nothing
// is opened. False when the URL is refused or the program cannot be started.
bool openURL(const std::string& url);

}  // namespace zavo::desktop
