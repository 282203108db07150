// Opening a web page in the user's browser: the `url_opener` program of the
// settings, started with an argv (never a shell), the URL as its last
// argument. Only http and https URLs are opened; when we run as root under
// sudo, the opener runs as the invoking user (SUDO_UID), never as root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// True when the URL starts with "http://" or "https://" (scheme without
// case) and holds no control character.
bool IsWebUrl(std::string_view url);

// The host path of an opener program: a name with a "/" as it is, a bare
// name looked up in $PATH. "" when nothing executable is found.
std::string ResolveHostProgram(std::string_view program);

// Whether we run as root under sudo for another user (SUDO_UID set and not
// 0): programs the user sees then run as that user, never as root.
bool RunsAsRootUnderSudo();

// Starts the opener for `url` and does not wait for it. 0 when started;
// 87 (invalid parameter) for a URL that is not a web URL or an empty opener
// setting, 2 when the opener program is missing, or the start's Windows
// code.
uint32_t OpenWebUrl(std::string_view url);

}  // namespace platform
