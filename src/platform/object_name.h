// File names of the machine's named objects (mutexes, shared sections):
// an object name escaped so that it stays one path component.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `name` with "/", "\", "%" and control characters (and DEL) written as
// %XX (upper-case hex); every other byte unchanged. A result that would be
// empty or only dots ("", ".", "..") becomes "%00" followed by one "%2E"
// per dot, so it never names the folder itself or its parent. Distinct
// names give distinct results.
std::string EscapeObjectName(std::string_view name);

}  // namespace platform
