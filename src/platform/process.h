// Processes of the machine: start programs (posix_spawn, never a shell),
// wait for them with limits, find them by executable name, read their CPU
// times. Results use the Windows codes the system expects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc {

// Windows codes of the process services.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kBadExeFormat = 193;
constexpr uint32_t kStillActive = 259;
constexpr uint32_t kGenFailure = 31;
// Wait without limit.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Splits a Windows command line into its arguments by the rules of
// CommandLineToArgvW: the first argument ends at the first blank outside
// quotes and takes backslashes literally; in the others 2n backslashes
// before a quote give n and toggle quoting, 2n+1 give n and a literal
// quote, and "" inside quotes gives one quote.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// Maps errno of a failed start to the Windows code (2, 5, 193, 31).
uint32_t WindowsErrorOfErrno(int err);

// Host path of a program given as the system names it: a Windows path is
// mapped; a bare name (no separator) is looked up only in the machine's
// C:\Windows\System32, as given and with ".exe" appended. nullopt when
// nothing mappable exists.
std::optional<std::string> ResolveProgram(std::string_view program);

// A started or opened process. Owns the child until waited for; a child
// still running when the object dies is reaped in the background.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits at most `timeout_ms` (kInfinite: no limit) for the process to
  // end. True when it has ended.
  bool Wait(uint32_t timeout_ms);
  // The exit code when the process ended and was our child (its status, or
  // 128 + signal), else kStillActive.
  uint32_t ExitCode();
  // Sends SIGKILL, as TerminateProcess would end it.
  bool Terminate();
  // Sends SIGKILL to the process group of a child started with a group of
  // its own, so that its own children end with it, also after the child
  // itself has ended and been reaped: a group id is not given to anyone
  // else while the group has members. False when no member was left.
  bool TerminateGroup();

  // Opens a running process by id (nullptr when it is gone).
  static std::unique_ptr<Process> Open(pid_t pid);

 private:
  friend struct ProcessFactory;
  Process(pid_t pid, int pidfd, bool child, bool group_leader = false)
      : pid_(pid), pidfd_(pidfd), child_(child), group_leader_(group_leader) {}
  bool Reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool child_ = false;
  bool group_leader_ = false;
  bool ended_ = false;
  uint32_t exit_code_ = kStillActive;
};

struct SpawnOptions {
  // Program as the system names it (Windows path, host path or bare name).
  std::string program;
  // Full argv, argv[0] included (as a Windows child would see it).
  std::vector<std::string> argv;
  // Windows (or host) working folder; empty keeps ours.
  std::string directory;
  // When we run as root: run the child as the invoking user (SUDO_UID,
  // SUDO_GID) with that user's supplementary groups, HOME, USER and LOGNAME,
  // and, without a `directory`, the user's home as its working folder. The
  // start fails with kAccessDenied when there is none, or when SUDO_UID or
  // SUDO_GID is malformed or names root.
  bool drop_to_invoking_user = false;
  // The child's standard output (a pipe of the caller); -1 keeps ours.
  int stdout_fd = -1;
  // A process group of its own: a Ctrl-C to ours does not reach it, and
  // Process::TerminateGroup ends it with its children.
  bool own_process_group = false;
};

// "VELMARS_SYSROOT=<the machine's absolute sysroot>": the environment entry
// that makes a child a process of this machine.
std::string MachineEnvironmentEntry();

// Starts the program with the machine's VELMARS_SYSROOT in its
// environment and no descriptor of ours beyond stdin, stdout and stderr.
// Returns kSuccess and the process in *out, or the Windows code of the
// failure.
uint32_t Spawn(const SpawnOptions& options, std::unique_ptr<Process>* out);

// Starts the program and forgets it (reaped in the background).
uint32_t SpawnDetached(const SpawnOptions& options);

// Ids of the processes of this machine (same VELMARS_SYSROOT) whose
// executable base name (/proc/<pid>/exe, else argv[0]) equals `name`
// without case, run by root, by our user or, when we are root under sudo,
// by the invoking user. In ascending id order; our own process included.
std::vector<pid_t> FindProcessesByName(std::string_view name);

// Cumulative CPU times in 100 ns units. `busy_and_idle` sums every state of
// every processor (kernel time including idle, plus user time).
struct SystemTimes {
  uint64_t busy_and_idle = 0;
  uint64_t idle = 0;  // idle and waiting for I/O
};
struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<SystemTimes> ReadSystemTimes();
std::optional<ProcessTimes> ReadProcessTimes(pid_t pid);

// Host path of the process's executable (/proc/<pid>/exe); nullopt when it
// cannot be read.
std::optional<std::string> ReadExecutablePath(pid_t pid);

// Private memory of a process in bytes: the sizes of its private writable
// mappings (/proc/<pid>/maps), the counterpart of committed private
// regions plus writable image pages. nullopt when the map cannot be read.
std::optional<uint64_t> ReadPrivateMemoryBytes(pid_t pid);

// Milliseconds of a monotonic clock (the tick count).
uint64_t TickCountMs();

// Hands the memory that the allocator keeps free, in the arenas of every
// thread, back to the system. Freed blocks otherwise stay in the process
// after a burst of large allocations.
void ReleaseFreeMemory();

// The user's locale from LC_ALL, LC_CTYPE, LANG (first non-empty):
// "de_AT.UTF-8" -> language "de", country "AT". nullopt for "C", "POSIX"
// or a part that is missing.
std::optional<std::string> LocaleLanguage();
std::optional<std::string> LocaleCountry();

}  // namespace platform::proc
