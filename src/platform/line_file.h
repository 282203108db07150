// A file that several processes append whole lines to, and the ids the
// product log prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ios>
#include <string_view>

namespace platform {

class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens with file-stream modes (always output): app appends, "in"
  // without trunc keeps the file and needs it to exist, anything else
  // creates and truncates; ate starts at the end. False on failure.
  bool Open(const std::filesystem::path& path, std::ios_base::openmode mode);
  bool is_open() const { return fd_ >= 0; }
  // From now on, a write that would take the file past `bytes` first
  // renames it to "<path>.1" (replacing an older one) and goes on in a new
  // file at the path. Processes sharing the file rotate it once between
  // them and each follows to the new file. 0: never.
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
  // Opens the path again, appending; keeps the old file on failure.
  void Reopen();

  std::filesystem::path path_;
  uint64_t rotate_at_ = 0;
  int fd_ = -1;
};

// The name a rotated file gets: "<path>.1".
std::filesystem::path RotatedPath(const std::filesystem::path& path);

// The calling thread's system id (gettid) and the process id.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

}  // namespace platform
