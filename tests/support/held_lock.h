// A write lock that the test holds on a range of a file while the object
// lives: an open-file-description lock, as any process (of any user, on the
// machine's files open to all) could take on the files of named objects.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace testing_support {

class HeldFileLock {
 public:
  // Opens (makes, with its folders) `file` and locks [start, start+length);
  // length 0: to the end of the file and beyond.
  HeldFileLock(const std::filesystem::path& file, off_t start, off_t length);
  ~HeldFileLock();
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace testing_support
