// The analytics SDK's own log, "tally_report.log" beside the executable.
// It exists only in debug mode: the SDK switch is on at start and InitSDK
// turns it off for a configuration without debug, before any line is
// written. Lines are queued by the caller and appended by one writer
// thread; the file moves to "<name>.bak" once it passes 8 MiB.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread.h"

namespace Tally {

// Levels as printed: 0 and 1 "Info", 2 "Warn", 3 "Error".
enum LogLevel : int32_t { kLogStart = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

// The process-wide SDK log switch (on at start).
void SetLogSwitch(bool on);
// True while lines are taken: the switch is on and the process is not
// ending.
bool LoggingOn();

inline constexpr uint64_t kLogRotateBytes = 0x800000;

// Local time of one clock reading.
struct LogTime {
  int year = 0, month = 0, day_of_week = 0, day = 0, day_of_year = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int64_t epoch_ms = 0;
  static LogTime Now();
};

struct LogRecord {
  int32_t level = 0;
  std::string file;      // source path, cut to 259 bytes
  std::string function;  // cut to 259 bytes
  int32_t line = 0;
  int32_t thread_id = 0;
  std::string message;   // UTF-8
  LogTime time;
};

// One formatted line without its line break:
// "2026-12-12 17:49:09:123 [tid=7][Error][store.cpp:RequestStorage::Init@:42] text".
std::string FormatLogLine(const LogRecord& record);
// "%04d-%02d-%02d %02d:%02d:%02d:%03d".
std::string FormatLogTime(const LogTime& time);

class Logger {
 public:
  // The process's logger, writing beside the executable; started by the
  // first call. Never destroyed (the detached writer may outlive main).
  static Logger& Instance();

  // A logger on `path`, started at once (tests; the SDK uses Instance).
  explicit Logger(std::filesystem::path path);
  // Ends the writer (closing line) and joins it.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues one record. Does nothing once the logger is stopping.
  void Write(int32_t level, std::string_view file, std::string_view function, int32_t line, int32_t thread_id,
             std::string message);

  // Waits until every record queued so far is in the file; false on
  // time-out (tests).
  bool WaitWritten(std::chrono::milliseconds timeout);

  // Stops taking records, lets the writer write the rest and the closing
  // line, and waits for it at most `timeout`.
  void Shutdown(std::chrono::milliseconds timeout);

  const std::filesystem::path& path() const { return path_; }

 private:
  Logger(std::filesystem::path path, bool detached);
  void Start();
  void WriterLoop();

  std::filesystem::path path_;
  bool detached_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<LogRecord> queue_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  bool writer_ended_ = false;
  platform::Thread writer_;
};

// Builds one line; the destructor queues it (only while logging is on).
class LogLine {
 public:
  LogLine(int32_t level, const char* file, const char* function, int32_t line);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& operator<<(std::string_view text);
  LogLine& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
  LogLine& operator<<(const std::string& text) { return *this << std::string_view(text); }
  LogLine& operator<<(int64_t value);
  LogLine& operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
  LogLine& operator<<(uint32_t value) { return *this << static_cast<int64_t>(value); }

 private:
  int32_t level_;
  const char* file_;
  const char* function_;
  int32_t line_;
  int32_t thread_id_;
  bool on_;
  std::string message_;
};

}  // namespace Tally

// TALLY_LOG(Tally::kLogError, "RequestStorage::Init") << "db init error:" << text;
#define TALLY_LOG(level, function) ::Tally::LogLine((level), __FILE__, (function), __LINE__)
