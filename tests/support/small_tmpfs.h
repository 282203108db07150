// A small tmpfs mounted on a folder for the life of the object, to fill a
// disk for real (needs root; the folder is made when missing). Unmounted,
// lazily, when the object goes, so a test's folder can be removed after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& folder, uint64_t bytes, unsigned mode = 0755);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  // Why the mount failed.
  const std::string& problem() const { return problem_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace testing_support
