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
  // One write() for the whole text, so lines of processes sharing an
  // appended file never interleave. Failures are dropped.
  void WriteWhole(std::string_view text);
  void Close();

 private:
  int fd_ = -1;
};

// The calling thread's system id (gettid) and the process id.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

}  // namespace platform
