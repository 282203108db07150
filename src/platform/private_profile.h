// INI files in place of the Windows private-profile functions: UTF-8 text,
// "[section]" and "key=value" lines ending in CR LF. Section and key names
// compare without ASCII case, as on Windows. Paths are Windows paths of the
// machine (or host paths).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform {

// The value of `key` in `section`, or `fallback` when the file, the section
// or the key is missing (or the path cannot be mapped). Only a regular file
// is read (platform/safe_open.h); one that cannot be read or is something
// else (a FIFO, a link) gives `fallback` too, and the reason in *problem.
std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view fallback,
                                    std::string_view file, std::string* problem = nullptr);

// Sets `key` in `section` (both created when missing), keeping every other
// line and the spelling of an existing key. The file is rewritten through a temporary file that is renamed
// over it, under a lock on its folder, so concurrent writers of the
// machine never lose each other's keys or leave a half-written file. The
// folder must exist. False on failure.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               std::string_view file);

// Sets every key of every section in one rewrite of the file (the same
// rules as WritePrivateProfileString, one lock, one rename). A file that
// is there but cannot be read as one is left alone: false, with the reason
// in *problem.
bool WritePrivateProfileStrings(const std::map<std::string, std::map<std::string, std::string>>& values,
                                std::string_view file, std::string* problem = nullptr);

}  // namespace platform
