// What the machine's named objects (mutexes, shared sections, IPC channels)
// have in common: their folders under <sysroot>/objects, reached level by
// level through descriptors and never through a link, and bounded waits on
// the locks of their files (the files are open to every user, so anyone can
// hold a lock on them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

namespace platform::named_object {

// A lock still held by someone else after this long is a failure, not a
// reason to wait on.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// Whether an object that cannot be made or opened is noted as the machine's
// fault (platform/machine_fault.h), or concerns only a caller that goes on
// without it.
enum class Need { kRequired, kOptional };

// One folder on the way to an object.
struct Level {
  // Not explicit: levels are written as {"name"}.
  Level(const char* level_name, bool level_shared = false, std::optional<uid_t> level_extra_owner = std::nullopt)
      : name(level_name), shared(level_shared), extra_owner(level_extra_owner) {}
  const char* name;
  // Shared by every user of the machine: made 01777 (sticky, so one user
  // cannot remove another's files).
  bool shared;
  // One more user whose folder is trusted at this level.
  std::optional<uid_t> extra_owner;
};

// Opens folder `name` in `parent_fd` (O_PATH) once it passes the check: a
// folder, not a link, owned by root, by the effective user or by
// `level.extra_owner`, and sticky or writable by its owner alone. With
// `create`, a missing folder is made and one that fails the check is removed
// and made again; without, such a folder is refused (EACCES). -1 with errno
// set on failure (ENOENT: it is not there).
int OpenLevel(int parent_fd, const Level& level, bool create);

// The sysroot's folder <levels...>, every level checked by OpenLevel. The
// last level's descriptor (O_PATH), or -1 with errno set and, when `error`
// is given, the folder and the system's reason in it.
int OpenFolder(std::initializer_list<Level> levels, bool create, std::string* error = nullptr);

// Takes an open-file-description lock of `type` on the byte `at`, trying
// again until `wait` has passed (zero: once). False with errno set when it
// was not had (EAGAIN or EACCES: held by someone else all along).
bool LockByte(int fd, short type, off_t at, std::chrono::milliseconds wait);

}  // namespace platform::named_object
