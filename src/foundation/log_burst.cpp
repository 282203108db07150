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

// Bursts with lines left out and not yet counted.
std::atomic<int> g_left_out{0};

}  // namespace

LogBurst::LogBurst(const char* what, std::chrono::milliseconds window) : what_(what), window_(window) {
  Registry& registry = Bursts();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.bursts.push_back(this);
}

LogBurst::~LogBurst() {
  Registry& registry = Bursts();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.bursts.erase(std::remove(registry.bursts.begin(), registry.bursts.end(), this), registry.bursts.end());
  std::lock_guard<std::mutex> own(mutex_);
  if (skipped_ > 0) g_left_out.fetch_sub(1);
}

bool LogBurst::Admit(const char* function, uint64_t* skipped) {
  bool first_left_out = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    function_ = function;
    const Clock::time_point now = Clock::now();
    if (!written_once_ || now - last_written_ >= window_) {
      written_once_ = true;
      last_written_ = now;
      *skipped = skipped_;
      if (skipped_ > 0) g_left_out.fetch_sub(1);
      skipped_ = 0;
      return true;
    }
    first_left_out = skipped_++ == 0;
    if (first_left_out) g_left_out.fetch_add(1);
  }
  // The writer may wait without a time limit: it must look again.
  if (first_left_out) Logger::Instance().Nudge();
  return false;
}

uint64_t LogBurst::skipped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return skipped_;
}

std::string LogBurst::SkippedText(uint64_t skipped) {
  if (skipped == 0) return "";
  return fmt::format(" ({} more like it not written)", skipped);
}

void LogBurst::WriteCountLocked(Clock::time_point now, bool force) {
  if (skipped_ == 0 || (!force && now - last_written_ < window_)) return;
  Logger::Instance().Log("{}: {} more not written in the last {} s", SourceLocation{0, 0, "", function_},
                         CurrentThreadId(), what_, skipped_,
                         std::chrono::duration_cast<std::chrono::seconds>(now - last_written_).count());
  // The count line stands for the burst: a line that follows at once waits
  // for the next window.
  last_written_ = now;
  skipped_ = 0;
  g_left_out.fetch_sub(1);
}

bool LogBurst::WriteCounts(bool all) {
  Registry& registry = Bursts();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const Clock::time_point now = Clock::now();
  for (LogBurst* burst : registry.bursts) {
    std::lock_guard<std::mutex> own(burst->mutex_);
    burst->WriteCountLocked(now, all);
  }
  return g_left_out.load() > 0;
}

bool LogBurst::AnyLeftOut() { return g_left_out.load() > 0; }

}  // namespace base
