// A file system of any type mounted over a test's folder (we run as root),
// such as one of the kernel's own (bpf) that the code under test must not
// make folders in; unmounted with the object, and all it holds with it.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class FileSystemMount {
 public:
  // Mounts `type` with `options` on `folder` (made when missing).
  FileSystemMount(const std::filesystem::path& folder, const std::string& type, const std::string& options);
  ~FileSystemMount();
  FileSystemMount(const FileSystemMount&) = delete;
  FileSystemMount& operator=(const FileSystemMount&) = delete;

  // False with the reason in error() when it could not be mounted.
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testing_support
