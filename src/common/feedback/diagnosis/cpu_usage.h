// CPU usage for the diagnosis report: per process, sampled over short
// intervals with the samples kept for the process's life, and for the
// whole machine since the previous report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace feedback {

// How the sampler waits between tries; tests pass one that does not sleep.
using CpuSampleSleeper = std::function<void(std::chrono::steady_clock::time_point)>;

// The process's share of the machine's CPU time in whole percent, or -1
// (pid 0, a process never seen before that does not answer within three
// samples 250 ms apart). Holds the sample map's lock for its whole run.
int ProcessCpuSampler(uint32_t pid, const CpuSampleSleeper& sleeper = {});

// Forgets the samples of every process not in `live`; an empty set keeps
// them all.
void PruneCpuSamples(const std::set<uint32_t>& live);

// Whether the sample map holds a record of `pid` (tests).
bool HasCpuSample(uint32_t pid);

// Whole-machine usage between two readings of the idle and total (busy
// and idle) times: (1 - idle advance / total advance) x 100 in single
// precision, truncated; 100 when the total did not advance.
int SystemCpuUsageBetween(uint64_t previous_idle, uint64_t previous_total, uint64_t idle, uint64_t total);

// The machine's usage since the previous call of this process (since
// start-up at the first call); -1 when the times cannot be read, and the
// previous values then stay.
struct SystemTimesReading {
  uint64_t idle = 0;
  uint64_t total = 0;
};
int SystemCpuUsage(const std::optional<SystemTimesReading>& now);
int SystemCpuUsage();

}  // namespace feedback
