// The one way the installer opens its own files (the machine's JSON and INI
// files, ids, the firewall store, local tables, the product log): a FIFO or a
// device in a file's place never holds the open, only a regular file is
// accepted, and a link at the name is never followed. What was found is
// told, so that a caller can treat anything else as a damaged file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// What a name turned out to be.
enum class Found { kRegular, kMissing, kLink, kFifo, kDirectory, kDevice, kSocket, kOther, kUnknown };

// The reason a file of kind `found` is not used, as an error code whose
// message reads "a FIFO, not a regular file" and the like (kMissing:
// errc::no_such_file_or_directory).
std::error_code NotRegularFile(Found found);

struct OpenHow {
  enum class Access { kRead, kWrite, kReadWrite };
  Access access = Access::kRead;
  bool create = false;     // make a missing file with `mode`
  bool exclusive = false;  // with create: only a file made now
  bool truncate = false;
  bool append = false;
  mode_t mode = 0644;

  // Writing a file from its start: made when missing, emptied otherwise.
  static OpenHow Rewrite() {
    OpenHow how;
    how.access = Access::kWrite;
    how.create = true;
    how.truncate = true;
    return how;
  }
};

struct OpenedFile {
  UniqueFd fd;
  // kRegular when open; otherwise what stood at the name (kUnknown: the
  // system's own error, in `error`).
  Found found = Found::kUnknown;
  int error = 0;
  bool ok() const { return fd.valid(); }
  // Why it is not open: the system's error, or NotRegularFile(found).
  std::error_code code() const;
};

// Opens the regular file `path` (its last element not followed) as `how`
// says; the descriptor is blocking, close-on-exec and never a terminal.
OpenedFile OpenFile(const std::filesystem::path& path, const OpenHow& how);
// The same for `name` in the folder open as `dir_fd` (O_PATH is enough).
OpenedFile OpenFileAt(int dir_fd, const std::string& name, const OpenHow& how);

// OpenFile as a stdio stream (for libraries that write to a FILE*): null
// with errno set when it is not opened.
std::FILE* OpenFileStream(const std::filesystem::path& path, const OpenHow& how);

// The core of both, safe in a signal handler (no allocation, no lock):
// open(2) `flags` of `name` in `dir_fd` (AT_FDCWD: a path) without
// following a link and without blocking, then only a regular file is kept.
// The descriptor, or -1 with *found telling what was there and errno set.
int OpenRegularFd(int dir_fd, const char* name, int flags, mode_t mode, Found* found);

// A database file for SQLite: a missing one is made empty with `mode`
// (before the engine writes anything into it), an existing one must be a
// regular file reached without a link. The empty code when usable.
std::error_code PrepareDatabaseFile(const std::filesystem::path& path, mode_t mode = 0600);

// The bytes of the regular file `path`, at most `max_bytes` + 1 of them (a
// caller that finds more knows the file is too long); nullopt with the
// reason in *why otherwise (errc::no_such_file_or_directory when it is
// not there).
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes, std::error_code* why);

// The folder `levels` below the host folder `base` (which may be reached
// through links: it is the machine's), each level reached without following
// a link; with `create`, missing levels are made (0777 less the umask). An
// O_PATH descriptor, or an invalid one with the reason in *why.
UniqueFd OpenFolderBelow(const std::filesystem::path& base, const std::vector<std::string>& levels, bool create,
                         std::error_code* why);

}  // namespace platform
