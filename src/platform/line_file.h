// A file that several processes append whole lines to, and the ids the
// product log prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ios>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens with file-stream modes (always output): app appends, "in"
  // without trunc keeps the file and needs it to exist, anything else
  // creates and truncates; ate starts at the end. Only a regular file
  // reached without a link at its name (platform/safe_open.h). False on
  // failure.
  bool Open(const std::filesystem::path& path, std::ios_base::openmode mode);
  // The same for `name` in `folder` (an O_PATH descriptor is enough), which
  // is held: the file, its rotation and its successors stay in that folder
  // whatever is put at its path later. `path` is the name shown.
  bool OpenIn(UniqueFd folder, const std::string& name, const std::filesystem::path& path,
              std::ios_base::openmode mode);
  bool is_open() const { return fd_ >= 0; }
  // From now on, a write that would take the file past `bytes` first
  // renames it to "<path>.1" (replacing an older one) and goes on in a new
  // file at the path. Processes sharing the file rotate it once between
  // them and each follows to the new file. A file that cannot be renamed
  // is emptied instead, and while no new file can be opened nothing is
  // written: the file never grows past the limit by more than a line.
  // 0: never.
  void RotateAt(uint64_t bytes) { rotate_at_ = bytes; }
  // One write() for the whole text, so lines of processes sharing an
  // appended file never interleave. Failures are dropped.
  void WriteWhole(std::string_view text);
  void Close();

 private:
  // Moves to the file at the path when another process rotated (or
  // removed) ours, and rotates ours when `adding` would take it past the
  // limit.
  void FollowRotation(size_t adding);
  // Opens the name again, appending; without a file (nothing written) when
  // that fails, until a later write opens it.
  void Reopen();

  std::filesystem::path path_;
  UniqueFd folder_;
  std::string name_;
  uint64_t rotate_at_ = 0;
  int fd_ = -1;
  bool lost_ = false;  // the file was given up by Reopen
};

// The name a rotated file gets: "<path>.1".
std::filesystem::path RotatedPath(const std::filesystem::path& path);

// The calling thread's system id (gettid) and the process id.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

}  // namespace platform
