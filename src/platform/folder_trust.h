// Folders and files that no other user of the machine can change. The
// installer runs as root: a package it unpacks or a program it runs must not
// lie where another user could swap a file or plant a link between the check
// and the use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace platform {

// Root and the effective user: the owners whose folders and files we trust.
bool TrustedOwner(uid_t uid);

// A folder held open (O_PATH) once its whole path was found trusted; later
// work goes through the descriptor, never through the path again.
struct TrustedFolder {
  UniqueFd fd;
  std::string problem;  // why it is not trusted; empty when fd is valid
  bool ok() const { return fd.valid(); }
  // "/proc/self/fd/<n>", the folder's path through the descriptor.
  std::string FdPath() const;
};

// Opens the absolute host folder `folder`, walking from "/". Every folder on
// the way must be owned by root or the effective user and writable by no one
// else; only above the last one may a folder be shared when it is sticky
// (like /tmp), and its entry on the way must then be root's or ours. A link on
// the way is followed (a trusted folder holds it) and its target is walked
// the same way. With `create`, missing folders are made: the last one with
// `last_mode`, those above it with 0755.
TrustedFolder OpenTrustedFolder(const std::filesystem::path& folder, bool create = false, unsigned last_mode = 0700);

// Opens `name` in the folder `dir_fd` for reading: never through a link, and
// only a regular file of root or ours, writable by no one else and without a
// second name (a hard link another user could have made). False with the
// reason in *problem otherwise.
bool OpenTrustedFileAt(int dir_fd, const std::string& name, File* file, std::string* problem);

// Removes whatever `name` is in the folder `dir_fd` (a folder with all it
// holds; a link itself, not what it leads to). False when something is
// left.
bool RemoveAt(int dir_fd, const std::string& name);

// Removes whatever `name` is in the folder `dir_fd` (as RemoveAt), then
// makes it an empty folder with `mode`, owned by us, and opens it. An
// invalid descriptor with the reason in *problem on failure.
UniqueFd RemakeFolderAt(int dir_fd, const std::string& name, unsigned mode, std::string* problem);

}  // namespace platform
