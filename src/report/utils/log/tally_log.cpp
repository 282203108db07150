/*
 * Implements the SDK log. A LogLine collects text, and its destructor hands a timestamped record
 * to the process Logger. Write queues records under the mutex; one writer thread swaps out the
 * whole queue, formats each record and appends it with CRLF. The writer rotates the file to ".bak"
 * past kLogRotateBytes, both between batches and after the closing line. Shutdown sets stop_,
 * after which the writer drains the queue, writes "End..." and sets writer_ended_, which
 * WaitWritten and Shutdown wait on.
 */
#include "platform/thread.h"
#include "report/utils/log/tally_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/line_file.h"
#include "platform/safe_open.h"
#include "platform/self_executable.h"

namespace Tally {
namespace {

std::atomic<bool> g_switch{true};
// Set by the atexit handler; from then on LoggingOn is false for good.
std::atomic<bool> g_exiting{false};

// Source paths and function names are cut to this many bytes.
constexpr size_t kMaxSourceText = 259;
// The writer also wakes this often with nothing queued, which reruns the size check.
constexpr auto kWriterWake = std::chrono::seconds(1);
constexpr auto kExitWait = std::chrono::seconds(1);

const char* LevelName(int32_t level) {
  switch (level) {
    case kLogWarn:
      return "Warn";
    case kLogError:
      return "Error";
    default:
      // Any other level, kLogStart included, prints as "Info".
      return "Info";
  }
}

std::string Cut(std::string_view text) { return std::string(text.substr(0, kMaxSourceText)); }

std::string_view AfterLastSeparator(std::string_view path) {
  // Both separators count, so "src\\a/b.cpp" gives "b.cpp".
  size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Any older backup is replaced. Errors only go into ec; if the rename fails, the writer reopens
// the same file for appending.
void Rotate(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::filesystem::path bak = path;
  bak += ".bak";
  std::filesystem::remove(bak, ec);
  std::filesystem::rename(path, bak, ec);
}

// Appending, through the safe open: a FIFO or a link at the name leaves the
// log without a file rather than hold the writer or write elsewhere.
std::FILE* OpenLog(const std::filesystem::path& path) {
  platform::OpenHow how;
  how.access = platform::OpenHow::Access::kWrite;
  how.create = true;
  how.append = true;
  return platform::OpenFileStream(path, how);
}

// Bytes in the appended file (where an append stream's next write goes).
uint64_t LogSize(std::FILE* out) {
  // A failed seek reads as size 0, so no rotation happens.
  if (std::fseek(out, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(out);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::filesystem::path LogPathBesideExecutable() {
  std::filesystem::path exe = platform::SelfExecutablePath();
  return exe.parent_path() / "tally_report.log";
}

}  // namespace

void SetLogSwitch(bool on) { g_switch.store(on); }
bool LoggingOn() { return g_switch.load() && !g_exiting.load(); }

LogTime LogTime::Now() {
  auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one reading, so the fields describe the same instant.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  LogTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  // Sunday is 1 here; day_of_year stays 0-based.
  t.day_of_week = tm.tm_wday + 1;
  t.day = tm.tm_mday;
  t.day_of_year = tm.tm_yday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  t.epoch_ms = ms;
  return t;
}

std::string FormatLogTime(const LogTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return buffer;
}

std::string FormatLogLine(const LogRecord& record) {
  char head[512];
  std::string file(AfterLastSeparator(record.file));
  std::snprintf(head, sizeof(head), " [tid=%d][%s][%s:%s@:%d] ", record.thread_id, LevelName(record.level),
                file.c_str(), record.function.c_str(), record.line);
  return FormatLogTime(record.time) + head + record.message;
}

Logger& Logger::Instance() {
  // The first call creates a detached logger and registers an atexit handler. The handler stops
  // new lines and waits up to kExitWait for the writer.
  static Logger* logger = [] {
    auto* made = new Logger(LogPathBesideExecutable(), true);
    std::atexit([] {
      g_exiting.store(true);
      Instance().Shutdown(kExitWait);
    });
    return made;
  }();
  return *logger;
}

Logger::Logger(std::filesystem::path path) : Logger(std::move(path), false) {}

Logger::Logger(std::filesystem::path path, bool detached) : path_(std::move(path)), detached_(detached) { Start(); }

Logger::~Logger() {
  // Shutdown waits up to an hour for the writer to finish before the join.
  Shutdown(std::chrono::hours(1));
  if (writer_.joinable()) writer_.join();
}

void Logger::Start() {
  writer_ = platform::Thread([this] { WriterLoop(); });  // a failure to start throws: fatal
  if (detached_) writer_.detach();
  // Goes straight to Write, so "Start..." is queued whatever the log switch says.
  Write(kLogStart, __FILE__, "Tally::Logger::Start", __LINE__, static_cast<int32_t>(platform::CurrentThreadId()),
        "Start...");
}

void Logger::Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
                   int32_t thread_id, std::string message) {
  LogRecord record;
  record.level = level;
  record.file = Cut(file);
  record.function = Cut(function);
  record.line = line;
  record.thread_id = thread_id;
  record.message = std::move(message);
  // The time is read before the lock, so file order follows queue order even where two threads'
  // timestamps cross.
  record.time = LogTime::Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once stopping, a record is dropped and never counted in queued_.
    if (stop_) return;
    queue_.push_back(std::move(record));
    ++queued_;
  }
  wake_.notify_one();
}

bool Logger::WaitWritten(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only records queued before this call are awaited. The wait also ends, returning true, if the
  // writer has ended.
  uint64_t target = queued_;
  return written_.wait_for(lock, timeout, [&] { return done_ >= target || writer_ended_; });
}

void Logger::Shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_all();
  written_.wait_for(lock, timeout, [&] { return writer_ended_; });
}

void Logger::WriterLoop() {
  // If the open fails, each record is skipped but still counted in done_, so waiters are not held.
  std::FILE* out = OpenLog(path_);
  for (;;) {
    std::deque<LogRecord> batch;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kWriterWake, [&] { return stop_ || !queue_.empty(); });
      batch.swap(queue_);
      // stopping is read in the same hold as the swap. Everything queued before stop_ lands in
      // this last batch, and Write refuses anything after it.
      stopping = stop_;
    }
    for (const LogRecord& record : batch) {
      if (!out) continue;
      const std::string line = FormatLogLine(record) + "\r\n";
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ += batch.size();
    }
    written_.notify_all();
    // Leaves before the rotation check; the size is checked again after the closing line.
    if (stopping) break;
    if (out && LogSize(out) > kLogRotateBytes) {
      std::fclose(out);
      Rotate(path_);
      // If the reopen fails, later lines are skipped but still counted.
      out = OpenLog(path_);
    }
  }
  if (out) {
    const std::string end = FormatLogTime(LogTime::Now()) + " End...\r\n";
    std::fwrite(end.data(), 1, end.size(), out);
    std::fclose(out);
  }
  std::error_code ec;
  // ec is checked after file_size, so a size error does not trigger rotation.
  if (std::filesystem::is_regular_file(path_, ec) && std::filesystem::file_size(path_, ec) > kLogRotateBytes && !ec) {
    Rotate(path_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the waiters' predicates see it.
    writer_ended_ = true;
  }
  written_.notify_all();
}

LogLine::LogLine(int32_t level, const char* file, const char* function, int32_t line)
    : level_(level),
      file_(file),
      function_(function),
      line_(line),
      thread_id_(static_cast<int32_t>(platform::CurrentThreadId())),
      on_(LoggingOn()) {}

LogLine::~LogLine() {
  if (!on_ || !LoggingOn()) return;
  Logger::Instance().Write(level_, file_, function_, line_, thread_id_, std::move(message_));
}

LogLine& LogLine::operator<<(std::string_view text) {
  // Text is not collected while logging is off.
  if (on_ && LoggingOn()) message_.append(text);
  return *this;
}

// The int32 and uint32 overloads land here, so a uint32 4294967295 prints as positive.
LogLine& LogLine::operator<<(int64_t value) { return *this << std::string_view(std::to_string(value)); }

}  // namespace Tally
