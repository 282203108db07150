#include "platform/crash_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/safe_open.h"
#include "platform/signal_stack.h"
#include "platform/thread.h"

namespace platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The reporter stops this long before the end, so that its kept marks are
// written before the process goes; the handler keeps a little for itself.
constexpr int64_t kReporterMarginMs = 150;
constexpr int64_t kHandlerMarginMs = 50;
constexpr int kRefreshEveryMs = 1000;

struct State {
  Options options;
  std::unique_ptr<RecordFile> record;
  int log_fd = -1;
  int record_fd = -1;
  int wake_pipe[2] = {-1, -1};
  int ack_pipe[2] = {-1, -1};
  char function_name[64] = {};
};

State* g_state = nullptr;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_crashing{false};
std::atomic<pid_t> g_reporter_tid{0};
std::atomic<int64_t> g_crash_start_ms{0};
CrashFacts g_facts;  // written by the handler before it wakes the reporter
void* g_frames[kMaxFrames];

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uintptr_t ProgramCounter(void* context) {
  if (!context) return 0;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void SleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Waits for the reporter's acknowledgement until `deadline_ms`.
void WaitForAck(int fd, int64_t deadline_ms) {
  for (;;) {
    int64_t left = deadline_ms - NowMs();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) {
      char byte;
      (void)!::read(fd, &byte, 1);
      return;
    }
    if (n < 0 && errno != EINTR) return;
  }
}

void Capture(int sig, siginfo_t* info, void* context) {
  g_facts.code = ExceptionCodeOfSignal(sig);
  g_facts.address = ProgramCounter(context);
  if (g_facts.address == 0 && info) g_facts.address = reinterpret_cast<uintptr_t>(info->si_addr);
  g_facts.module = FindModule(g_facts.address);
  int n = ::backtrace(g_frames, kMaxFrames);
  g_facts.frame_count = n < 0 ? 0 : n;
  for (int i = 0; i < g_facts.frame_count; ++i) {
    g_facts.frames[i] = reinterpret_cast<uintptr_t>(g_frames[i]);
    g_facts.frame_modules[i] = FindModule(g_facts.frames[i]);
  }
}

void WriteLines(const State& state, pid_t tid) {
  // The log may have been rotated since the start: the file now at its
  // path, else the one opened at the start (no descriptor may be left).
  Found found = Found::kUnknown;
  int log_fd = state.options.log_path.empty()
                   ? -1
                   : OpenRegularFd(AT_FDCWD, state.options.log_path.c_str(), O_WRONLY | O_APPEND, 0, &found);
  const int fd = log_fd >= 0 ? log_fd : state.log_fd;
  for (int i = 0; i < CrashLineCount(g_facts); ++i) {
    FixedText line;
    AddLogTime(line);
    line.Add('[').Decimal(static_cast<uint64_t>(tid)).Add('.').Decimal(static_cast<uint64_t>(::getpid()));
    line.Add("][").Add(state.function_name).Add("]: ");
    FormatCrashLine(g_facts, i, line);
    line.Add('\n');
    WriteAll(fd, line.view());  // one write per line, like the logger's
  }
  if (log_fd >= 0) ::close(log_fd);
  for (int i = 0; i < RecordLineCount(g_facts); ++i) {
    FixedText line;
    FormatRecordLine(g_facts, i, line);
    WriteAll(state.record_fd, line.view());
  }
}

void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs: delivered with the default action as
  // soon as it returns (also for a fault, before the instruction reruns).
  ::raise(sig);
}

void Handler(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  const State* state = g_state;
  int64_t start = NowMs();
  if (g_crashing.exchange(true)) {
    // Another thread is reporting and ends the process; should it not,
    // this thread ends it once the limit has passed.
    SleepMs(state ? state->options.limit.count() + 1000 : 3000);
    EndBySignal(sig);
    errno = saved_errno;
    return;
  }
  FreezeModuleTable();
  if (state) {
    pid_t tid = Tid();
    Capture(sig, info, context);
    WriteLines(*state, tid);
    if (tid != g_reporter_tid.load()) {
      g_crash_start_ms.store(start);
      char wake = 1;
      if (::write(state->wake_pipe[1], &wake, 1) == 1) {
        WaitForAck(state->ack_pipe[0], start + state->options.limit.count() - kHandlerMarginMs);
      }
    }
  }
  EndBySignal(sig);
  errno = saved_errno;
}

void ReporterLoop(State* state) {
  g_reporter_tid.store(Tid());
  for (;;) {
    pollfd p{state->wake_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, kRefreshEveryMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      if (!g_crashing.load()) {
        RefreshModuleTable();
        RefreshLocalTimeOffset();
      }
      continue;
    }
    char byte;
    if (::read(state->wake_pipe[0], &byte, 1) != 1) continue;
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(g_crash_start_ms.load() + state->options.limit.count() - kReporterMarginMs - NowMs());
    unsigned kept = state->options.deliver ? state->options.deliver(g_facts, deadline) : 0u;
    for (int i = 0; i < kEventCount; ++i) {
      if ((kept & (1u << i)) && state->record) state->record->MarkKept(i);
    }
    char ack = 1;
    (void)!::write(state->ack_pipe[1], &ack, 1);
  }
}

// A record still empty at a normal exit has nothing to say.
void RemoveEmptyRecord() {
  if (!g_state || !g_state->record || g_crashing.load()) return;
  struct stat st {};
  if (::fstat(g_state->record->fd(), &st) == 0 && st.st_size == 0) g_state->record->Remove();
}

}  // namespace

uint32_t ExceptionCodeOfSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005u;
    case SIGILL:
      return 0xC000001Du;
    case SIGFPE:
      return 0xC0000094u;
    case SIGABRT:
      return 0xC0000409u;
    default:
      return 0;
  }
}

bool Install(Options options) {
  if (g_installed.exchange(true)) return false;
  auto* state = new State();  // lives until the process ends
  state->options = std::move(options);
  std::strncpy(state->function_name, state->options.function_name.c_str(), sizeof(state->function_name) - 1);
  if (!state->options.log_path.empty()) {
    Found found = Found::kUnknown;
    state->log_fd = OpenRegularFd(AT_FDCWD, state->options.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644,
                                  &found);
  }
  if (!state->options.record_folder.empty()) state->record = RecordFile::CreateOwn(state->options.record_folder);
  if (state->record) state->record_fd = state->record->fd();
  if (::pipe2(state->wake_pipe, O_CLOEXEC) != 0 || ::pipe2(state->ack_pipe, O_CLOEXEC) != 0) return false;
  // backtrace() loads its unwinder on first use, which is not safe in a
  // signal handler: load it now.
  void* warm[2];
  (void)::backtrace(warm, 2);
  RefreshModuleTable();
  RefreshLocalTimeOffset();
  g_state = state;
  std::atexit(RemoveEmptyRecord);
  Thread(ReporterLoop, state).detach();
  KeepSignalStack();

  struct sigaction action {};
  action.sa_sigaction = &Handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
  return true;
}

bool Crashing() { return g_crashing.load(); }

std::filesystem::path OwnRecordPath() {
  return g_state && g_state->record ? g_state->record->path() : std::filesystem::path();
}

ModuleLocation ModuleOfAddress(uintptr_t address) {
  RefreshModuleTable();
  ModuleRef found = FindModule(address);
  return {found.name, found.base};
}

}  // namespace platform::crash
