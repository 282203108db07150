/*
 * Keeps one process-wide log: callers build a timestamped line on their own thread and push it
 * onto pending_lines_ under queue_mutex_, and a writer thread started by Start swaps the whole
 * queue out and appends each line with a single write. Write and Log drop text while running_ is
 * false, so nothing is kept before Start or after Stop. Stop queues the end banner, clears
 * running_, joins the writer and writes whatever the writer never took. queued_count_ and
 * written_count_ let WaitWritten tell when earlier lines have reached the file, and LogBurst
 * counts are written by the writer while bursts have lines left out.
 */
#include "foundation/logger.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/log_burst.h"
#include "platform/crash_lock_watch.h"
#include "platform/line_file.h"
#include "platform/safe_open.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"

namespace base {
namespace {

uint32_t ProcessId() {
  // Asked of the platform once; later calls return the cached value.
  static const uint32_t pid = platform::CurrentProcessId();
  return pid;
}

constexpr const char* kRule = "=================================================================";
// How often the writer looks for ended bursts while some have lines left out.
constexpr std::chrono::milliseconds kBurstLook{500};

// The log's folder, made where missing, every level below its drive's root
// reached without following a link, so that no line goes elsewhere through
// one. A file or a link at the folder's own name is replaced by the folder.
platform::UniqueFd OpenLogFolder(const std::string& folder, const std::filesystem::path& host) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(host, ec);
  // symlink_status does not follow links, so a link, even one pointing at a folder, counts as not
  // a folder and is removed; a missing entry or a real folder is left alone.
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) std::filesystem::remove(host, ec);
  std::filesystem::path base = host;
  std::vector<std::string> levels;
  // Only a drive-rooted path is split: "C:\x\y" makes base the host form of "C:\" and levels
  // {"x","y"} (start 3 finds '\' at 4, then npos is clamped to size 6); any other form keeps base
  // at host with no levels.
  if (folder.size() > 3 && folder[1] == ':' && folder[2] == '\\') {
    base = platform::winpath::ToHostOrInvalid(folder.substr(0, 3));
    for (size_t start = 3; start < folder.size();) {
      const size_t end = std::min(folder.find('\\', start), folder.size());
      levels.push_back(folder.substr(start, end - start));
      start = end + 1;
    }
  }
  // Failures here only land in ec; the level-by-level open below is what reports a folder it could
  // not reach.
  std::filesystem::create_directories(base, ec);
  return platform::OpenFolderBelow(base, levels, true, &ec);
}

}  // namespace

uint32_t CurrentThreadId() { return platform::CurrentThreadId(); }

Logger& Logger::Instance() {
  static Logger* logger = [] {
    auto* made = new Logger();  // outlives late callers at exit
    // The lock is handed to the crash watcher before the instance is returned, so the registration
    // covers every use of queue_mutex_.
    platform::crash::WatchLock(made->queue_mutex_);
    return made;
  }();
  return *logger;
}

Logger::~Logger() = default;

std::string Logger::TimeText() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Time in 100 ns ticks. With tv_sec 5 and tv_nsec 123456789, ticks is 51234567, seconds is 5 and
  // millis is 5123 - 5000 = 123.
  uint64_t ticks = static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  time_t seconds = static_cast<time_t>(ticks / 10000000ull);
  unsigned millis = static_cast<unsigned>(ticks / 10000ull - static_cast<uint64_t>(seconds) * 1000ull);
  struct tm local;
  ::localtime_r(&seconds, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] ", buf, millis);
}

void Logger::Start(std::string_view name, std::ios_base::openmode mode) {
  // A second Start is ignored even with another name or mode.
  std::call_once(start_once_, [&] {
    std::string folder = platform::winpath::Normalize(platform::winpath::Join(
        platform::SpecialFolderPath(platform::Folder::kTemp), "Corvane\\PlayHarbor"));
    std::filesystem::path host = platform::winpath::ToHostOrInvalid(folder);
    const std::string file_name = std::string(name) + ".log";
    // Set before opening, so log_path() names the file even when it could not be opened.
    log_path_ = (host / file_name).string();
    file_.OpenIn(OpenLogFolder(folder, host), file_name, log_path_, mode);
    file_.RotateAt(kLogRotateBytes);
    // Must come before the thread and the banner: Run's loop exits at once on false, and Write
    // drops text while false.
    running_.exchange(true);
    writer_ = platform::Thread(&Logger::Run, this);
    Write(fmt::format("\n\n{}\n{}[{}.{}] log start", kRule, TimeText(), CurrentThreadId(), ProcessId()));
  });
}

void Logger::Stop() {
  // The counts of bursts still going belong before the end.
  if (running_.load() && LogBurst::AnyLeftOut()) LogBurst::WriteCounts(true);
  if (file_.is_open() && running_.load()) {
    Write(fmt::format("{}[{}.{}] log end\n{}", TimeText(), CurrentThreadId(), ProcessId(), kRule));
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Cleared under the lock so a writer between checking its predicate and sleeping cannot miss
    // the change.
    running_.exchange(false);
    wake_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  if (!file_.is_open()) return;
  // Lines queued after the writer's last swap are written here, after the join, so they do not
  // race with it.
  std::deque<std::string> rest;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    rest.swap(pending_lines_);
  }
  for (const auto& line : rest) WriteLine(line);
  file_.Close();
}

void Logger::Write(std::string_view text) {
  if (!running_.load()) return;
  Enqueue(std::string(text));
}

std::string Logger::BuildLine(const SourceLocation& location, uint32_t thread_id, const std::string& message) const {
  return fmt::format("{}[{}.{}][{}]: {}", TimeText(), thread_id, ProcessId(), location.function, message);
}

void Logger::Enqueue(std::string line) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  pending_lines_.push_back(std::move(line));
  // Counted under the same lock as the push, so WaitWritten's snapshot covers exactly the lines
  // queued so far.
  ++queued_count_;
  wake_.notify_one();
}

// One write() per line, so processes sharing the file never interleave
// within a line (O_APPEND makes each write land whole at the end).
void Logger::WriteLine(const std::string& line) {
  if (!file_.is_open()) return;
  std::string out = line;
  out += '\n';
  file_.WriteWhole(out);
}

void Logger::Nudge() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // nudged_ makes the wait predicate true, so the writer wakes with an empty queue and writes the
  // burst counts.
  nudged_ = true;
  wake_.notify_one();
}

void Logger::Run() {
  while (running_.load()) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      auto ready = [this] { return !pending_lines_.empty() || !running_.load() || nudged_; };
      // While bursts have lines left out, the wait is bounded by kBurstLook so the counts appear
      // without new lines; otherwise it sleeps until a line, a nudge or Stop.
      if (LogBurst::AnyLeftOut()) {
        wake_.wait_for(lock, kBurstLook, ready);
      } else {
        wake_.wait(lock, ready);
      }
      nudged_ = false;
      // When the wait ends because running_ went false, the lines still queued are swapped and
      // written before the loop ends.
      batch.swap(pending_lines_);
    }
    for (const auto& line : batch) WriteLine(line);
    // Advanced only after the batch is written, so WaitWritten never reports lines that are still
    // on their way.
    written_count_.fetch_add(batch.size());
    // Its lines are written in the next turn.
    if (LogBurst::AnyLeftOut()) LogBurst::WriteCounts(false);
  }
}

bool Logger::WaitWritten(std::chrono::milliseconds limit) {
  if (!running_.load()) return true;
  uint64_t target;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    target = queued_count_;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms; a logger stopped meanwhile counts as done.
  while (written_count_.load() < target) {
    if (!running_.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace base
