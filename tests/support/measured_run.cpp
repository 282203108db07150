/*
 * Launches a program through platform::LaunchChild in a process group of its own and measures it
 * while it runs. The main thread calls wait4 without blocking and samples disk use of the watched
 * folders every 50 ms. Meanwhile a second thread drains the child's stderr pipe into the result.
 * Once the child is reaped or killed at the limit, the whole group is killed, a last sample is
 * taken and the reader is told to stop. The result is complete only after reader.join().
 */
#include "support/measured_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/child_launch.h"

namespace testing_support {

namespace fs = std::filesystem;

uint64_t DiskBytesUnder(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the walk with what has been counted so far.
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // st_blocks counts 512-byte units whatever the file system's block size, so a sparse file
      // adds only the space actually allocated.
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

MeasuredRun RunMeasured(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit, const std::vector<fs::path>& watched,
                        const std::vector<std::string>& set_environment) {
  MeasuredRun run;
  platform::LaunchSpec spec;
  spec.program = program;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.set_environment = set_environment;
  spec.out = platform::ChildStream::Null();
  spec.err = platform::ChildStream::Pipe();
  spec.own_process_group = true;
  platform::LaunchedChild child;
  // A failed launch returns the defaults: ended_by_itself false, exit_code -1, nothing measured.
  if (platform::LaunchChild(spec, &child) != 0) return run;

  // stderr is read until it closes; a program the child started may keep
  // it open, so reading stops shortly after the child is reaped.
  std::atomic<bool> reaped{false};
  const int err_fd = child.err.get();
  std::thread reader([&run, &reaped, err_fd] {
    constexpr size_t kKept = 1 << 20;
    char buf[8192];
    auto quiet_since = std::chrono::steady_clock::time_point::max();
    while (true) {
      pollfd p{err_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready > 0) {
        const ssize_t n = ::read(err_fd, buf, sizeof(buf));
        if (n <= 0) break;
        // Only the first 1 MiB is kept, but later output is still read and dropped, so the child
        // never stalls on a full pipe.
        if (run.err.size() < kKept) run.err.append(buf, std::min(static_cast<size_t>(n), kKept - run.err.size()));
        continue;
      }
      if (reaped) {
        const auto now = std::chrono::steady_clock::now();
        // quiet_since is set at the first empty poll after reaping and never reset, so reading
        // ends at the first empty poll more than 500 ms later.
        if (quiet_since == std::chrono::steady_clock::time_point::max()) quiet_since = now;
        if (now - quiet_since > std::chrono::milliseconds(500)) break;
      }
    }
  });

  auto sample = [&] {
    uint64_t used = 0;
    for (const auto& f : watched) used += DiskBytesUnder(f);
    run.peak_disk_bytes = std::max(run.peak_disk_bytes, used);
  };
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  rusage usage{};
  while (true) {
    // With WNOHANG the call returns 0 while the child runs, and usage is filled only when it is
    // reaped.
    const pid_t done = ::wait4(child.pid, &status, WNOHANG, &usage);
    if (done == child.pid) {
      run.ended_by_itself = true;
      break;
    }
    // An error stops the loop without a kill, leaving status 0 and ended_by_itself false.
    if (done < 0) break;
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(-child.pid, SIGKILL);
      ::wait4(child.pid, &status, 0, &usage);
      break;
    }
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // What the program's own children still do is not its measure; they go
  // with its group.
  ::kill(-child.pid, SIGKILL);
  sample();
  // Set only after the group kill, so the quiet timer starts once no member of the group can still
  // write.
  reaped = true;
  reader.join();
  // ru_maxrss is in kilobytes on Linux, hence the factor 1024.
  run.peak_rss_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  // A child killed at the limit keeps exit_code -1 and signal 0, even though status records
  // SIGKILL.
  if (run.ended_by_itself) {
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace testing_support
