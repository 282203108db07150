// Loaded with LD_PRELOAD into a program under test. VELMARS_FAULT names
// where and how it fails, as "<point>:<n>:<how>":
//   point  registry   the n-th sqlite3_step on registry.db (the registry's
//                     lock is held around it)
//          registry_sql  the n-th sqlite3_step on registry.db whose SQL,
//                     with its bound values, contains VELMARS_FAULT_SQL
//          store      the n-th INSERT step on an analytics request store
//                     (zq_*.db), inside its write transaction
//          log_lock   the n-th wake of the product logger's writer, which
//                     the logger signals holding its queue lock
//          log_write  the n-th line the logger's writer thread writes
//   how    segv       a write through a null pointer
//          overflow   endless recursion until the thread's stack is gone
//          throw      a C++ exception that nothing catches
//          kill       SIGKILL to the process, a forced exit
//          busy       (registry_sql only) that step and every later one
//                     that matches fails as if another process held the
//                     registry's lock
// Counting starts once the program has written the text in
// VELMARS_FAULT_AFTER (to any descriptor), or at once without it.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace {

enum class Point { kNone, kRegistry, kRegistrySql, kStore, kLogLock, kLogWrite };
enum class How { kSegv, kOverflow, kThrow, kKill, kBusy };

struct Plan {
  Point point = Point::kNone;
  long n = 1;
  How how = How::kSegv;
  const char* after = nullptr;
  const char* sql = nullptr;
};

using WriteFn = ssize_t (*)(int, const void*, size_t);
using StepFn = int (*)(sqlite3_stmt*);
using SignalFn = int (*)(pthread_cond_t*);
using WaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);

Plan g_plan;
WriteFn g_write;
StepFn g_step;
SignalFn g_signal;
WaitFn g_wait;
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<pid_t> g_log_writer{0};
std::atomic<pthread_cond_t*> g_log_cond{nullptr};

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

__attribute__((constructor)) void ReadPlan() {
  g_write = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
  g_step = reinterpret_cast<StepFn>(::dlsym(RTLD_NEXT, "sqlite3_step"));
  g_signal = reinterpret_cast<SignalFn>(::dlsym(RTLD_NEXT, "pthread_cond_signal"));
  g_wait = reinterpret_cast<WaitFn>(::dlsym(RTLD_NEXT, "pthread_cond_wait"));
  const char* spec = ::getenv("VELMARS_FAULT");
  if (!spec) return;
  std::string_view s(spec);
  std::string_view point = s.substr(0, s.find(':'));
  if (point == "registry") g_plan.point = Point::kRegistry;
  if (point == "registry_sql") g_plan.point = Point::kRegistrySql;
  if (point == "store") g_plan.point = Point::kStore;
  if (point == "log_lock") g_plan.point = Point::kLogLock;
  if (point == "log_write") g_plan.point = Point::kLogWrite;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    g_plan.n = std::atol(spec + colon + 1);
    if (g_plan.n < 1) g_plan.n = 1;
    size_t second = s.find(':', colon + 1);
    std::string_view how = second == std::string_view::npos ? "segv" : s.substr(second + 1);
    if (how == "overflow") g_plan.how = How::kOverflow;
    if (how == "throw") g_plan.how = How::kThrow;
    if (how == "kill") g_plan.how = How::kKill;
    if (how == "busy") g_plan.how = How::kBusy;
  }
  g_plan.after = ::getenv("VELMARS_FAULT_AFTER");
  g_plan.sql = ::getenv("VELMARS_FAULT_SQL");
  if (!g_plan.after || !*g_plan.after) g_armed.store(true);
}

volatile bool g_never = false;

[[gnu::noinline]] int Recurse(int depth) {
  if (g_never) return 0;
  volatile char room[1024];
  room[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + room[0];
}

// The n-th time the chosen point is reached (once armed), fail.
void Reached() {
  if (!g_armed.load()) return;
  if (g_count.fetch_add(1) + 1 != g_plan.n) return;
  switch (g_plan.how) {
    case How::kSegv:
      *static_cast<volatile int*>(nullptr) = 1;
      break;
    case How::kOverflow:
      Recurse(0);
      break;
    case How::kThrow:
      throw std::runtime_error("fault shim: nobody catches this");
    case How::kKill:
      ::kill(::getpid(), SIGKILL);
      break;
    case How::kBusy:
      break;
  }
}

// Whether the statement's SQL, with its bound values, holds the planned text.
bool SqlMatches(sqlite3_stmt* stmt) {
  if (!g_plan.sql || !*g_plan.sql) return false;
  char* expanded = sqlite3_expanded_sql(stmt);
  const bool match = expanded && std::strstr(expanded, g_plan.sql) != nullptr;
  sqlite3_free(expanded);
  return match;
}

bool IsProductLog(int fd) {
  char link[32] = "/proc/self/fd/";
  char digits[12];
  int n_digits = 0;
  for (unsigned v = static_cast<unsigned>(fd); n_digits == 0 || v != 0; v /= 10)
    digits[n_digits++] = static_cast<char>('0' + v % 10);
  size_t at = std::strlen(link);
  while (n_digits > 0) link[at++] = digits[--n_digits];
  link[at] = '\0';
  char target[512];
  ssize_t n = ::readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::string_view(target).ends_with("/velmars_install.log");
}

bool HasSuffix(const char* text, const char* suffix) {
  size_t a = std::strlen(text);
  size_t b = std::strlen(suffix);
  return a >= b && std::strcmp(text + a - b, suffix) == 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  if (g_plan.point != Point::kNone) {
    bool log = false;
    if (g_log_writer.load() == 0 || g_log_writer.load() == Tid()) log = IsProductLog(fd);
    if (log && g_log_writer.load() == 0) g_log_writer.store(Tid());
    if (!g_armed.load() && g_plan.after &&
        std::string_view(static_cast<const char*>(buf), count).find(g_plan.after) != std::string_view::npos) {
      ssize_t written = g_write(fd, buf, count);
      g_armed.store(true);
      return written;
    }
    if (log && g_plan.point == Point::kLogWrite) Reached();
  }
  return g_write(fd, buf, count);
}

int sqlite3_step(sqlite3_stmt* stmt) {
  if (g_plan.point == Point::kRegistrySql && g_armed.load()) {
    const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
    if (file && HasSuffix(file, "/registry.db") && SqlMatches(stmt)) {
      if (g_plan.how == How::kBusy) {
        if (g_count.fetch_add(1) + 1 >= g_plan.n) return SQLITE_BUSY;
      } else {
        Reached();
      }
    }
  }
  if (g_plan.point == Point::kRegistry || g_plan.point == Point::kStore) {
    const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
    const char* sql = sqlite3_sql(stmt);
    if (file && g_plan.point == Point::kRegistry && HasSuffix(file, "/registry.db")) Reached();
    if (file && sql && g_plan.point == Point::kStore && std::strstr(file, "/zq_") &&
        std::strncmp(sql, "INSERT", 6) == 0) {
      Reached();
    }
  }
  return g_step(stmt);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (g_plan.point == Point::kLogLock && g_log_writer.load() == Tid()) g_log_cond.store(cond);
  return g_wait(cond, mutex);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  if (g_plan.point == Point::kLogLock && cond == g_log_cond.load()) Reached();
  return g_signal(cond);
}

}  // extern "C"
