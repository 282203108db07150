/*
 * Samples each process's CPU share through a per-pid ProcessCpuTimes record, kept in a
 * process-wide map under one mutex so that each sample measures from the one before.
 * PruneCpuSamples drops the records of processes that are gone, and HasCpuSample lets tests look
 * into the map. Whole-machine usage keeps the previous idle and total times in two globals; each
 * SystemCpuUsage call reports the span since the call before it and then stores the new reading.
 */
#include "common/feedback/diagnosis/cpu_usage.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "platform/process.h"

namespace feedback {
namespace {

struct CpuSampleMap {
  std::mutex mutex;
  std::map<uint32_t, std::unique_ptr<ProcessCpuTimes>> records;
};

CpuSampleMap& Samples() {
  // Allocated and never freed, so a thread still sampling during exit never reaches a destroyed
  // mutex or map.
  static CpuSampleMap* map = new CpuSampleMap;  // lives until exit, used by late threads
  return *map;
}

// Only the diagnosis thread reports; the gate of the upload keeps two apart.
uint64_t g_previous_idle = 0;
uint64_t g_previous_total = 0;

}  // namespace

int ProcessCpuSampler(uint32_t pid, const CpuSampleSleeper& sleeper) {
  if (pid == 0) return -1;
  CpuSampleMap& map = Samples();
  std::lock_guard<std::mutex> lock(map.mutex);
  // operator[] inserts an empty pointer for an unseen pid, and the next line fills it; the record
  // then stays until PruneCpuSamples removes it.
  auto& record = map.records[pid];
  if (!record) record = std::make_unique<ProcessCpuTimes>(pid);
  // The 250 ms wait also follows the third -1, so a process that never answers costs about 750 ms,
  // all with the lock held, and every other caller waits that long too.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int usage = record->Sample();
    if (usage != -1) return usage;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    if (sleeper) {
      sleeper(until);
    } else {
      std::this_thread::sleep_until(until);
    }
  }
  return -1;
}

void PruneCpuSamples(const std::set<uint32_t>& live) {
  // An empty set returns here and keeps every record, rather than erasing them all.
  if (live.empty()) return;
  CpuSampleMap& map = Samples();
  std::lock_guard<std::mutex> lock(map.mutex);
  for (auto it = map.records.begin(); it != map.records.end();) {
    // erase returns the following iterator, so the loop moves on without touching an invalidated
    // one.
    it = live.count(it->first) ? std::next(it) : map.records.erase(it);
  }
}

bool HasCpuSample(uint32_t pid) {
  CpuSampleMap& map = Samples();
  std::lock_guard<std::mutex> lock(map.mutex);
  return map.records.count(pid) != 0;
}

int SystemCpuUsageBetween(uint64_t previous_idle, uint64_t previous_total, uint64_t idle, uint64_t total) {
  float ratio = 0.0f;
  if (total != previous_total) {
    // Example: idle advanced 30 while total advanced 120, so ratio is 0.25 and the result is (1 -
    // 0.25) x 100 = 75.
    ratio = static_cast<float>(idle - previous_idle) / static_cast<float>(total - previous_total);
  }
  return static_cast<int>((1.0f - ratio) * 100.0f);
}

int SystemCpuUsage(const std::optional<SystemTimesReading>& now) {
  if (!now) return -1;
  // At the first call both previous values are 0, so the result covers the counters since
  // start-up.
  int usage = SystemCpuUsageBetween(g_previous_idle, g_previous_total, now->idle, now->total);
  g_previous_idle = now->idle;
  g_previous_total = now->total;
  return usage;
}

int SystemCpuUsage() {
  std::optional<platform::proc::SystemTimes> times = platform::proc::ReadSystemTimes();
  if (!times) return SystemCpuUsage(std::nullopt);
  return SystemCpuUsage(SystemTimesReading{times->idle, times->busy_and_idle});
}

}  // namespace feedback
