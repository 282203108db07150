// When a file or folder was created, where the host file system records it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// Creation time of `host_path` in seconds since 1970-01-01 UTC (statx
// birth time); nullopt when the path cannot be read or the file system
// keeps no creation time.
std::optional<int64_t> FileBirthTime(const std::filesystem::path& host_path);

}  // namespace platform
