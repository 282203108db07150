// A small tmpfs mounted over a folder for one test, so that writes into it
// meet a full disk; unmounted when the object goes. Needs root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class SmallTmpfs {
 public:
  // Creates `folder` when missing and mounts `bytes` of tmpfs over it,
  // owned by us, mode 0700.
  SmallTmpfs(std::filesystem::path folder, uint64_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Writes a file of zeros into the folder until the file system is full.
  void Fill(const std::string& name) const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace testing_support
