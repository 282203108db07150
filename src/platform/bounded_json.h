// Reading JSON of any origin: a server's reply, the command line, the
// block appended to the program, IPC packets, the machine's own files. The
// JSON library builds its values iteratively, but copying, comparing and
// writing a value recurse once per level, so a document nested thousands of
// levels deep would overflow the stack later on; and a text of any size
// would be held whole in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// Far deeper than any document the system reads or writes.
inline constexpr size_t kMaxJsonDepth = 64;
// As much as a request keeps of a reply body in memory.
inline constexpr size_t kMaxJsonBytes = 16u * 1024 * 1024;

// nlohmann::json::parse of `text`, except that a text longer than
// `max_bytes`, or whose arrays and objects nest deeper than `max_depth`,
// throws nlohmann::json::parse_error (id 101) like any malformed text,
// before anything is built; so does a number past a double's range. The depth is counted without recursion.
nlohmann::json ParseBoundedJson(std::string_view text, size_t max_depth = kMaxJsonDepth,
                                size_t max_bytes = kMaxJsonBytes);

// ParseBoundedJson of the regular host file `path` (platform/safe_open.h),
// of which no more than `max_bytes` + 1 bytes are read. Throws
// std::system_error when the file cannot be opened or read, or is not a
// regular file (errc::no_such_file_or_directory when it does not exist),
// nlohmann::json::parse_error as ParseBoundedJson does.
nlohmann::json ReadBoundedJsonFile(const std::filesystem::path& path, size_t max_depth = kMaxJsonDepth,
                                   size_t max_bytes = kMaxJsonBytes);

}  // namespace platform
