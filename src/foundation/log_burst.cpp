#include "foundation/log_burst.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace base {
namespace {

// Every LogBurst alive, for the writer's look at ended bursts.
struct Registry {
  std::mutex mutex;
  std::vector<LogBurst*> bursts;
};

Registry& Bursts() {
  static Registry* registry = new Registry();  // outlives static bursts
  return *registry;
}

// Bursts with lines left out and not yet counted: the writer reads it
// under its own lock, where it must not take the bursts' locks.
std::atomic<int> g_left_out{0};

}  // namespace

LogBurst::LogBurst(const char* what, std::chrono::milliseconds window) : what_(what), limit_(window) {
  Registry& registry = Bursts();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.bursts.push_back(this);
}

LogBurst::~LogBurst() {
  Registry& registry = Bursts();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.bursts.erase(std::remove(registry.bursts.begin(), registry.bursts.end(), this), registry.bursts.end());
  std::lock_guard<std::mutex> own(mutex_);
  if (left_out_) g_left_out.fetch_sub(1);
}

bool LogBurst::Admit(const char* function, uint64_t* skipped) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    function_ = function;
    if (const uint64_t events = limit_.Note()) {
      *skipped = events - 1;
      if (left_out_) g_left_out.fetch_sub(1);
      left_out_ = false;
      return true;
    }
    if (left_out_) return false;
    left_out_ = true;
    g_left_out.fetch_add(1);
  }
  // The writer may wait without a time limit: it must look again.
  Logger::Instance().Nudge();
  return false;
}

uint64_t LogBurst::skipped() { return limit_.Pending(); }

std::string LogBurst::SkippedText(uint64_t skipped) {
  if (skipped == 0) return "";
  return fmt::format(" ({} more like it not written)", skipped);
}

void LogBurst::WriteCountLocked(bool all) {
  if (!left_out_) return;
  const uint64_t events = all ? limit_.TakeAll() : limit_.TakeDue();
  if (events == 0) return;
  Logger::Instance().Log("{}: {} more not written since its last line", SourceLocation{0, 0, "", function_},
                         CurrentThreadId(), what_, events);
  left_out_ = false;
  g_left_out.fetch_sub(1);
}

void LogBurst::WriteCounts(bool all) {
  Registry& registry = Bursts();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (LogBurst* burst : registry.bursts) {
    std::lock_guard<std::mutex> own(burst->mutex_);
    burst->WriteCountLocked(all);
  }
}

bool LogBurst::AnyLeftOut() { return g_left_out.load() > 0; }

}  // namespace base
