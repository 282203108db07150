/*
 * Keeps one process-wide log sink behind a mutex. A writer copies the shared pointer under the
 * lock and calls the sink outside it, so a sink replaced mid-write stays alive until that write
 * returns.
 */
#include "platform/ui/log_sink.h"

#include <memory>
#include <mutex>

namespace ui {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

// Shared so a line being written keeps its sink while another is set.
std::shared_ptr<const LogSink>& Sink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return Sink();
}

}  // namespace

void SetLogSink(LogSink sink) {
  // An empty function is stored as null, so HasLogSink reports false and UI_LOG skips formatting.
  std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(next);
}

bool HasLogSink() { return CurrentSink() != nullptr; }

void WriteLog(const char* function, std::string_view message) {
  if (std::shared_ptr<const LogSink> sink = CurrentSink()) (*sink)(function, message);
}

}  // namespace ui
