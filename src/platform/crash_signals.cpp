#include "platform/crash_signals.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

int g_record_pipe[2] = {-1, -1};
int g_ack_pipe[2] = {-1, -1};
int g_wait_ms = 2000;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_crashing{false};
std::atomic<pid_t> g_crash_thread_tid{0};
CrashReporter* g_reporter = nullptr;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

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

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the crash thread's acknowledgement, at most `ms`.
void WaitForAck(int ms) {
  int64_t deadline = NowMs() + ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return;
    pollfd p{g_ack_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) {
      char byte;
      (void)!::read(g_ack_pipe[0], &byte, 1);
      return;
    }
    if (n < 0 && errno != EINTR) return;
  }
}

void Handler(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  pid_t tid = Tid();
  if (tid != g_crash_thread_tid.load()) {
    if (!g_crashing.exchange(true)) {
      CrashRecord record;
      record.signal = sig;
      record.data_address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
      record.address = ProgramCounter(context);
      if (record.address == 0) record.address = record.data_address;
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      record.frame_count = n < 0 ? 0 : n;
      for (int i = 0; i < record.frame_count; ++i) record.frames[i] = reinterpret_cast<uintptr_t>(frames[i]);
      // Smaller than PIPE_BUF, so the record arrives whole.
      if (::write(g_record_pipe[1], &record, sizeof(record)) == static_cast<ssize_t>(sizeof(record))) {
        WaitForAck(g_wait_ms);
      }
    } else {
      // Another thread is reporting; it ends the process. Wait as long as
      // it may take, then end by this signal ourselves.
      timespec ts{g_wait_ms / 1000 + 1, 0};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs: delivered with the default action as
  // soon as it returns (also for a fault, before the instruction reruns).
  ::raise(sig);
  errno = saved_errno;
}

void CrashThread() {
  g_crash_thread_tid.store(Tid());
  for (;;) {
    CrashRecord record;
    size_t got = 0;
    while (got < sizeof(record)) {
      ssize_t n = ::read(g_record_pipe[0], reinterpret_cast<char*>(&record) + got, sizeof(record) - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
    if (g_reporter && *g_reporter) (*g_reporter)(record);
    char ack = 1;
    (void)!::write(g_ack_pipe[1], &ack, 1);
  }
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

void PrepareThread() {
  thread_local bool prepared = false;
  if (prepared) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
    prepared = true;
    return;
  }
  // Kept for the thread's life; a thread's stack is never given back.
  size_t size = 64 * 1024;
  void* memory = std::malloc(size);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) == 0) prepared = true;
}

bool Install(CrashReporter reporter, std::chrono::milliseconds handler_wait) {
  if (g_installed.exchange(true)) return false;
  g_reporter = new CrashReporter(std::move(reporter));
  g_wait_ms = static_cast<int>(handler_wait.count());
  if (::pipe2(g_record_pipe, O_CLOEXEC) != 0 || ::pipe2(g_ack_pipe, O_CLOEXEC) != 0) return false;
  // backtrace() loads its unwinder on first use, which is not safe in a
  // signal handler: load it now.
  void* warm[2];
  (void)::backtrace(warm, 2);
  std::thread(CrashThread).detach();
  PrepareThread();

  struct sigaction action {};
  action.sa_sigaction = &Handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
  return true;
}

ModuleLocation ModuleOfAddress(uintptr_t address) {
  Dl_info info{};
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fbase) {
    return {"Unknown", 0};
  }
  std::string path = info.dli_fname ? info.dli_fname : "";
  if (path.empty()) {
    char buf[4096];
    ssize_t len = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (len <= 0) return {"Unknown", 0};
    path.assign(buf, static_cast<size_t>(len));
  }
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return {name, reinterpret_cast<uintptr_t>(info.dli_fbase)};
}

}  // namespace platform::crash
