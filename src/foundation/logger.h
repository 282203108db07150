// The product log: one process-wide logger; callers format on their own
// thread, a writer thread appends whole lines to
// <temp>\Corvane\PlayHarbor\<name>.log, which is rotated to <name>.log.1
// once a line would take it past kLogRotateBytes.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ios>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/line_file.h"
#include "platform/thread.h"

namespace base {

// Where a log call comes from. Only `function` is printed.
struct SourceLocation {
  uint32_t line = 0;
  uint32_t column = 0;
  const char* file = "";
  const char* function = "";
};

// The calling thread's system id (gettid).
uint32_t CurrentThreadId();

// Size at which the log file moves to "<file>.1" and a new one begins: the
// log and its predecessor stay below twice this.
inline constexpr uint64_t kLogRotateBytes = 8u * 1024 * 1024;

class Logger {
 public:
  static Logger& Instance();

  // Opens the log and starts the writer, at most once per process. `mode`
  // is combined with output and binary, as a file stream reads it: app
  // appends (the installer passes app), in without trunc keeps an existing
  // file, anything else starts it empty. A file that cannot be opened still
  // starts the writer; its lines are dropped.
  void Start(std::string_view name, std::ios_base::openmode mode);
  // Writes the end banner and everything queued, joins the writer, closes
  // the file. Does nothing when not started or already stopped.
  void Stop();

  template <typename... Args>
  void Log(fmt::format_string<Args...> format, const SourceLocation& location, uint32_t thread_id,
           Args&&... args) {
    if (!running_.load()) return;
    Enqueue(BuildLine(location, thread_id, fmt::format(format, std::forward<Args>(args)...)));
  }

  // Queues `text` unchanged when running (the banners).
  void Write(std::string_view text);

  // Wakes the writer to look at the bursts of left-out lines (LogBurst).
  void Nudge();

  // Waits until every line queued before the call has been written, at
  // most `limit` (a crash path gives the writer time before the process
  // ends). True when written; true at once when not running.
  bool WaitWritten(std::chrono::milliseconds limit);

  // "[MM-DD HH:MM:SS.mmm] " in local time.
  static std::string TimeText();

  // Host path of the open log file; empty before Start.
  std::string log_path() const { return log_path_; }
  bool running() const { return running_.load(); }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  ~Logger();
  void Run();
  void Enqueue(std::string line);
  void WriteLine(const std::string& line);
  std::string BuildLine(const SourceLocation& location, uint32_t thread_id, const std::string& message) const;

  std::string log_path_;
  platform::LineFile file_;
  std::atomic<bool> running_{false};
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  platform::Thread writer_;
  std::once_flag start_once_;
  std::deque<std::string> pending_lines_;
  uint64_t queued_count_ = 0;             // guarded by queue_mutex_
  bool nudged_ = false;                   // guarded by queue_mutex_
  std::atomic<uint64_t> written_count_{0};
};

// A log call packed as a value; the arguments come later.
class LogStatement {
 public:
  LogStatement(const char* format, uint32_t thread_id, SourceLocation location)
      : format_(format), thread_id_(thread_id), location_(location) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    Logger& logger = Logger::Instance();
    if (!logger.running()) return;
    logger.Log(fmt::runtime(format_), location_, thread_id_, std::forward<Args>(args)...);
  }

 private:
  std::string_view format_;
  uint32_t thread_id_;
  SourceLocation location_;
};

}  // namespace base

// LOG("text {}", value): one line in the product log, tagged with the
// calling function's unqualified name. The format is checked at compile time.
#define LOG(format, ...)                                                                  \
  ::base::Logger::Instance().Log(format, ::base::SourceLocation{__LINE__, 0, __FILE__, __func__}, \
                                 ::base::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)
