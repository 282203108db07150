// Runs a program as a user would and measures how it ended: by itself or
// killed at a limit, its exit code or signal, the largest resident memory
// it used, its stderr, and the most disk space seen in use under given
// folders while it ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct MeasuredRun {
  bool ended_by_itself = false;     // false: still running at the limit, killed
  int exit_code = -1;               // -1 when it did not exit (a signal, the limit)
  int signal = 0;                   // the signal that ended it, 0 when it exited
  uint64_t peak_rss_bytes = 0;      // largest resident set of the program (wait4)
  uint64_t peak_disk_bytes = 0;     // most space in use under the watched folders
  std::string err;                  // its stderr (at most 1 MiB kept)
  std::chrono::milliseconds took{0};
};

// Starts `program` with `args` (argv[0] is the program) in a process group of
// its own, with `set_environment` ("NAME=value") over ours. The whole group
// is killed when the program outlives `limit`. The watched folders are
// sampled every 50 ms and once at the end.
MeasuredRun RunMeasured(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit, const std::vector<std::filesystem::path>& watched = {},
                        const std::vector<std::string>& set_environment = {});

// Space the files under `folder` take on disk (allocated blocks; links are
// not followed); 0 for a missing folder.
uint64_t DiskBytesUnder(const std::filesystem::path& folder);

}  // namespace testing_support
