// Whether an app id from the install configuration may become a folder or
// file name. The id comes from outside (the appended block, the command
// line); one with separators or dot names would point elsewhere on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// True when `app_id` is not empty, holds only ASCII letters, digits, ".",
// "_" and "-", and is neither "." nor "..".
bool IsAppIdUsableAsFileName(std::string_view app_id);

// `app_id` when it is engaged and usable as a file name; otherwise nothing,
// with one log line for an engaged id that is refused.
std::optional<std::string> AppIdForFileNames(const std::optional<std::string>& app_id);
