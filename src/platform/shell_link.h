// Shell links (".lnk" files) in the Shell Link binary format, as the shell's
// link object writes them: a header, the link information with the target's
// local path (ANSI and Unicode), then the Unicode string data (description,
// working folder, arguments, icon location).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell_link {

// What a link holds. Paths are Windows paths (UTF-8); empty members are not
// written.
struct ShellLink {
  std::string target;
  std::string arguments;
  std::string working_directory;
  std::string description;
  std::string icon_location;
  int32_t icon_index = 0;
};

// The file's bytes. The ANSI copy of the target keeps ASCII and writes "?"
// for every other character (the Unicode copy holds the exact text).
std::string Encode(const ShellLink& link);

// Reads bytes made by Encode or by the shell. nullopt when the header is
// not a shell link's or a structure runs past the end. A link without link
// information has an empty target.
std::optional<ShellLink> Decode(std::string_view bytes);

// Writes the link to the host path of `windows_path` (replacing a file
// there; the folder must exist). False on a path that cannot be mapped or a
// write error.
bool Save(const std::string& windows_path, const ShellLink& link);

// Reads the link file at `windows_path`; nullopt when it cannot be read or
// is not a shell link.
std::optional<ShellLink> Load(const std::string& windows_path);

}  // namespace platform::shell_link
