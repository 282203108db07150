#include "foundation/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/special_folders.h"
#include "platform/winpath.h"

namespace base {
namespace {

uint32_t ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

// The file stream's open modes (always with output and binary) as open(2)
// flags: app appends, "in" without trunc keeps the file and needs it to
// exist, anything else creates and truncates.
int OpenFlags(std::ios_base::openmode mode) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (mode & std::ios_base::app) return flags | O_CREAT | O_APPEND;
  if ((mode & std::ios_base::in) && !(mode & std::ios_base::trunc)) return flags;
  return flags | O_CREAT | O_TRUNC;
}

constexpr const char* kRule = "=================================================================";

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

Logger& Logger::Instance() {
  static Logger* logger = new Logger();  // outlives late callers at exit
  return *logger;
}

Logger::~Logger() = default;

std::string Logger::TimeText() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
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
  std::call_once(start_once_, [&] {
    std::string folder = platform::winpath::Join(platform::SpecialFolderPath(platform::Folder::kTemp),
                                                 "Corvane\\PlayHarbor");
    std::filesystem::path host = platform::winpath::ToHostOrInvalid(folder);
    std::error_code ec;
    if (std::filesystem::exists(host, ec) && !std::filesystem::is_directory(host, ec)) {
      std::filesystem::remove_all(host, ec);
    }
    std::filesystem::create_directories(host, ec);
    log_path_ = (host / (std::string(name) + ".log")).string();
    fd_ = ::open(log_path_.c_str(), OpenFlags(mode), 0644);
    if (fd_ >= 0 && (mode & std::ios_base::ate)) ::lseek(fd_, 0, SEEK_END);
    running_.exchange(true);
    writer_ = std::thread(&Logger::Run, this);
    Write(fmt::format("\n\n{}\n{}[{}.{}] log start", kRule, TimeText(), CurrentThreadId(), ProcessId()));
  });
}

void Logger::Stop() {
  if (fd_ >= 0 && running_.load()) {
    Write(fmt::format("{}[{}.{}] log end\n{}", TimeText(), CurrentThreadId(), ProcessId(), kRule));
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_.exchange(false);
    wake_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  if (fd_ < 0) return;
  std::deque<std::string> rest;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    rest.swap(pending_lines_);
  }
  for (const auto& line : rest) WriteLine(line);
  ::close(fd_);
  fd_ = -1;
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
  wake_.notify_one();
}

// One write() per line, so processes sharing the file never interleave
// within a line (O_APPEND makes each write land whole at the end).
void Logger::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  std::string out = line;
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::Run() {
  while (running_.load()) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      wake_.wait(lock, [this] { return !pending_lines_.empty() || !running_.load(); });
      batch.swap(pending_lines_);
    }
    for (const auto& line : batch) WriteLine(line);
  }
}

}  // namespace base
