/*
 * Asks statx for the birth time alone, and treats a file system that does not report it like a
 * path that cannot be read.
 */
#include "platform/file_birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

std::optional<int64_t> FileBirthTime(const std::filesystem::path& host_path) {
  struct statx info {};
  if (::statx(AT_FDCWD, host_path.c_str(), 0, STATX_BTIME, &info) != 0) return std::nullopt;
  if (!(info.stx_mask & STATX_BTIME)) return std::nullopt;
  return static_cast<int64_t>(info.stx_btime.tv_sec);
}

}  // namespace platform
