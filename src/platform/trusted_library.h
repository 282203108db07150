// Run-time loading of a shared library that the program does not ship (the
// maker's device-id module). The installer runs as root from a folder that
// users may write to, so only a file that nobody else could have changed is
// loaded.
#pragma once

#include <string>

namespace platform::dl {

// Loads the library at `host_path` when it is a regular file (not a link)
// owned by root or the effective user and not writable by group or others.
// The file checked is the file loaded (opened once, loaded through its
// descriptor). nullptr otherwise, with the reason in *why when given.
// The library is never unloaded.
void* LoadTrustedLibrary(const std::string& host_path, std::string* why = nullptr);

// The address of an exported symbol, nullptr when missing.
void* Symbol(void* library, const char* name);

}  // namespace platform::dl
