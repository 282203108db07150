// Small probes of the machine under the product environment: Windows special
// folders (looked up once per folder, then served from a process-wide
// cache), path existence, and whether the process runs with the system
// account's profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/registry.h"

// CSIDL values of the special folders the product asks for.
inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PROGRAMS = 0x0002;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
// Flags that may be or-ed into a CSIDL value.
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

// The folder's Windows path, from the cache or else QuerySpecialFolderPath;
// "" when the folder is unknown (an empty result is not cached, so the next
// call asks again). Any thread.
std::string GetSpecialFolderPath(int csidl);

// The folder's Windows path without the cache; nullopt for a value the
// machine does not know. Flag bits are ignored; the host folder is created.
std::optional<std::string> QuerySpecialFolderPath(int csidl);

// True when a file or directory (or a link, even a dangling one) of that
// Windows path exists.
bool PathExists(std::string_view path);

// True when the roaming application-data folder lies in the system
// account's profile ("config\systemprofile", exact case).
bool IsSystemProfile();

// A guard holding the marker; no console-session token exists here, so the
// thread's identity does not change.
ImpersonationGuard ImpersonateConsoleUser();

// Tests: replaces the machine query behind the cache (nullptr restores it)
// and returns the previous one; empties the cache.
using SpecialFolderQuery = std::optional<std::string> (*)(int csidl);
SpecialFolderQuery SetSpecialFolderQueryForTesting(SpecialFolderQuery query);
void ClearSpecialFolderCacheForTesting();
