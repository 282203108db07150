// Process-level services shared by the installer and the platform's other
// programs: find processes by name, sample CPU usage, start programs and
// wait for them, named mutexes with a process-wide registry, once-flags in
// the registry, the retry loop and the user's locale names.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

// Every running process of this machine whose executable file name equals
// `name` without case, opened. Empty for an empty name.
std::vector<std::unique_ptr<platform::proc::Process>> OpenProcessesByName(std::string_view name);

// Id of the first such process (lowest id), 0 when there is none.
uint32_t FindProcessIdByName(std::string_view name);

// CPU usage of one process in percent of the whole machine.
class ProcessCpuTimes {
 public:
  // Milliseconds of a monotonic clock; tests pass their own.
  using TickSource = std::function<uint64_t()>;
  explicit ProcessCpuTimes(uint32_t pid, TickSource ticks = platform::proc::TickCountMs);

  // Takes a new sample when the last one is more than 250 ms old and
  // returns the last usage: -1 until two samples exist. Concurrent callers
  // on one record do not wait: all but one return the last usage at once.
  int16_t Sample();

  uint32_t pid() const { return pid_; }

 private:
  uint64_t previous_system_kernel_ = 0;
  uint64_t previous_system_user_ = 0;
  uint64_t previous_process_kernel_ = 0;
  uint64_t previous_process_user_ = 0;
  std::atomic<int16_t> last_usage_{-1};
  uint64_t last_tick_ = 0;
  std::atomic<int32_t> busy_{0};
  uint32_t pid_;
  TickSource ticks_;
};

// ISO 3166 country of the user's locale, "DEFAULT_VALUE" when unknown.
std::string GetLocaleCountryName();
// Language, "-", country ("en-US"); an unknown part reads "DEFAULT_VALUE".
std::string GetLocaleName();

// Creates the named mutex "[Global\]name" and keeps it in the process-wide
// registry. Returns "already exists": true when anyone (this process
// included) holds the name, false when this call created it, and false
// when it could not be made.
bool CreateNamedMutex(std::string_view name, bool global);
// What CreateNamedMutexChecked found.
enum class NamedMutexOutcome { kCreated, kExists, kFailed };
// CreateNamedMutex that tells a name it could not make, open or look at
// (kFailed, the reason with the file and the system's error in *error when
// given) from one that someone holds (kExists).
NamedMutexOutcome CreateNamedMutexChecked(std::string_view name, bool global, std::string* error);
// Releases a mutex created by CreateNamedMutex; false when the registry has
// no entry of that name.
bool ReleaseNamedMutex(std::string_view name, bool global);

// Starts `file` (Windows path, host path or a bare name looked up in
// System32) with the command line "\"file\" parameters" split by the
// Windows rules, in `directory` (empty: ours). `show` has no effect here.
// Without wait: 0 once started. With wait: waits at most `timeout_ms`
// (0xFFFFFFFF: no limit) and returns the exit code, 259 when still running.
// A failed start returns its Windows code (2 missing, 5 denied, 193 not a
// program).
uint32_t ShellExecuteAndWait(std::string_view file, std::string_view parameters, bool wait, std::string_view directory,
                             bool show, uint32_t timeout_ms);
// Starts `file` as ShellExecuteAndWait does, in a process group of its own,
// and hands the process over in *out for the caller to wait for or end.
// kSuccess, or the Windows code of the failed start.
uint32_t ShellExecuteInOwnGroup(std::string_view file, std::string_view parameters, std::string_view directory,
                                std::unique_ptr<platform::proc::Process>* out);
// ShellExecuteAndWait with wait, shown, at most 5000 ms.
uint32_t ShellExecuteAndWait5s(std::string_view file, std::string_view parameters, std::string_view directory);

// Starts the application without administrator rights: when we run as
// root, as the invoking user (SUDO_UID); 5 when there is none. Command line
// "\"application\" arguments". Waits at most 5000 ms and stores the exit
// code (259 when still running) in *exit_code when given. Returns 0, 2 for
// a missing application, or the start's Windows code.
uint32_t CreateRestrictedProcess(std::string_view application, std::string_view arguments, uint32_t* exit_code);

// Runs "regsvr32 /s \"path\"" (regsvr32 from the machine's System32) and
// waits without limit. Its exit code, 0xFFFFFFFF when it cannot start.
uint32_t RunRegsvr32(std::string_view path);

// A once-flag: REG_QWORD `name` under HKCU <product key>\Mark, set when
// nonzero. Never cleared here.
class RegistryMark {
 public:
  explicit RegistryMark(std::string name);
  bool IsSet() const;
  // Writes 1 (creating the key); the write's result.
  bool Set() const;
  const std::string& key() const { return key_; }

 private:
  std::string name_;
  std::string key_;
};

// How RetryN waits: sleep until the given time. Tests record instead.
using RetrySleeper = std::function<void(std::chrono::steady_clock::time_point)>;
inline void SleepUntil(std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }

// Calls `f` up to `count` times until it returns true. After every failed
// try (the last one included) it sleeps `delay_ms` when that is positive.
// An empty callable throws std::bad_function_call; count <= 0 gives false
// without a call. `f` is released before returning.
bool RetryN(std::function<bool()> f, int count, int delay_ms, const RetrySleeper& sleeper = SleepUntil);
