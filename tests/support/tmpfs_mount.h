// A small tmpfs mounted over a test's folder (we run as root), to give the
// code under test a full or read-only disk; unmounted with the object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/file_system_mount.h"

namespace testing_support {

class TmpfsMount {
 public:
  // Mounts a tmpfs of `size` bytes on `folder` (made when missing) with the root folder's
  // `mode` (owner only by default, as a sysroot must be).
  TmpfsMount(const std::filesystem::path& folder, size_t size, unsigned mode = 0700);

  // False with the reason in error() when it could not be mounted.
  bool ok() const { return mount_.ok(); }
  const std::string& error() const { return mount_.error(); }

  // Makes the file system read-only; false when it could not.
  bool RemountReadOnly();

 private:
  std::filesystem::path folder_;
  FileSystemMount mount_;
};

// Writes zeros into `file` (made) until its file system has no room left.
void FillFileSystem(const std::filesystem::path& file);

}  // namespace testing_support
