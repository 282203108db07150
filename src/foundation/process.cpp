/*
 * Wraps the platform's process services: name lookups, a throttled CPU sampler, locale names,
 * named mutexes, and child programs started with a Windows-style command line. Mutexes this
 * process creates stay open while they sit in a process-wide map keyed by their full name;
 * ReleaseNamedMutex takes them out and closes them. ProcessCpuTimes keeps the previous system and
 * process counters between calls, so each Sample compares against the one before. RetryN and
 * RegistryMark are small helpers used by the other files.
 */
#include "foundation/process.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/named_mutex.h"

namespace proc = platform::proc;

// ---- Processes by name ------------------------------------------------------

std::vector<std::unique_ptr<proc::Process>> OpenProcessesByName(std::string_view name) {
  std::vector<std::unique_ptr<proc::Process>> processes;
  if (name.empty()) return processes;
  for (pid_t pid : proc::FindProcessesByName(name)) {
    // Ids whose process cannot be opened (ended meanwhile or not accessible) are skipped without
    // an error.
    if (auto p = proc::Process::Open(pid)) processes.push_back(std::move(p));
  }
  return processes;
}

uint32_t FindProcessIdByName(std::string_view name) {
  if (name.empty()) return 0;
  auto pids = proc::FindProcessesByName(name);
  // The first id in the order FindProcessesByName returns.
  return pids.empty() ? 0 : static_cast<uint32_t>(pids.front());
}

// ---- CPU usage --------------------------------------------------------------

ProcessCpuTimes::ProcessCpuTimes(uint32_t pid, TickSource ticks) : pid_(pid), ticks_(std::move(ticks)) {}

int16_t ProcessCpuTimes::Sample() {
  // busy_ acts as a try-lock: only the caller that raises it from 0 takes a sample, the others go
  // straight to the return; every path lowers it again below.
  if (busy_.fetch_add(1) == 0) {
    uint64_t now = ticks_();
    // Samples at most every 250 ms; since last_tick_ starts at 0, the first call samples whenever
    // the clock reads above 250.
    if (now > last_tick_ + 250) {
      auto system = proc::ReadSystemTimes();
      auto process = proc::ReadProcessTimes(static_cast<pid_t>(pid_));
      if (system && process) {
        // The whole capacity goes into the "kernel" pair, as Windows
        // counts idle time as kernel time.
        uint64_t system_kernel = system->busy_and_idle;
        uint64_t system_user = 0;
        // The first sample only stores baselines, so the usage stays -1 until a second one.
        // Example: system delta 4000, process delta 1000 gives 25.
        if (last_tick_ != 0) {
          uint64_t s = (system_kernel + system_user) - (previous_system_kernel_ + previous_system_user_);
          uint64_t q = (process->kernel + process->user) - (previous_process_kernel_ + previous_process_user_);
          // A zero system delta keeps the previous usage and avoids a division by zero.
          if (s != 0) last_usage_ = static_cast<int16_t>(static_cast<double>(q) * 100.0 / static_cast<double>(s));
        }
        previous_system_kernel_ = system_kernel;
        previous_system_user_ = system_user;
        previous_process_kernel_ = process->kernel;
        previous_process_user_ = process->user;
        // The clock is read again after the counters, not reused from now.
        last_tick_ = ticks_();
      }
    }
  }
  busy_.fetch_sub(1);
  return last_usage_.load();
}

// ---- Locale -----------------------------------------------------------------

std::string GetLocaleCountryName() { return proc::LocaleCountry().value_or("DEFAULT_VALUE"); }

std::string GetLocaleName() {
  // Language "en" and country "US" give "en-US"; an unknown language gives "DEFAULT_VALUE-US".
  return fmt::format("{}-{}", proc::LocaleLanguage().value_or("DEFAULT_VALUE"), GetLocaleCountryName());
}

// ---- Named mutexes ----------------------------------------------------------

namespace {

struct NamedMutexRegistry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<platform::NamedMutex>> entries;
};

NamedMutexRegistry& Registry() {
  static NamedMutexRegistry registry;
  return registry;
}

// Built before the program's entry, as the other statics of the start-up.
[[maybe_unused]] NamedMutexRegistry& registry_at_start = Registry();

std::string FullMutexName(std::string_view name, bool global) {
  // ("Foo", true) gives "Global\\Foo"; the same name with global false is a different key in the
  // registry map.
  return fmt::format("{}{}", global ? "Global\\" : "", name);
}

}  // namespace

NamedMutexOutcome CreateNamedMutexChecked(std::string_view name, bool global, std::string* error) {
  std::string full = FullMutexName(name, global);
  // The probe decides first: a held name is reported as existing without trying to create it, and
  // an unreadable one as failed.
  switch (platform::NamedMutex::Probe(full, error)) {
    case platform::NamedMutex::Presence::kHeld: return NamedMutexOutcome::kExists;
    case platform::NamedMutex::Presence::kUnknown: return NamedMutexOutcome::kFailed;
    case platform::NamedMutex::Presence::kFree: break;
  }
  bool already_exists = false;
  std::unique_ptr<platform::NamedMutex> created = platform::NamedMutex::Create(full, &already_exists, error);
  // Create can still find the name taken when another process made it between the probe and this
  // call.
  if (!created) return already_exists ? NamedMutexOutcome::kExists : NamedMutexOutcome::kFailed;
  std::lock_guard<std::mutex> lock(Registry().lock);
  Registry().entries[full] = std::move(created);
  return NamedMutexOutcome::kCreated;
}

bool CreateNamedMutex(std::string_view name, bool global) {
  // Held, or not ours to look at (a more privileged owner): it exists.
  return CreateNamedMutexChecked(name, global, nullptr) != NamedMutexOutcome::kCreated;
}

bool ReleaseNamedMutex(std::string_view name, bool global) {
  std::string full = FullMutexName(name, global);
  std::unique_ptr<platform::NamedMutex> released;
  {
    std::lock_guard<std::mutex> lock(Registry().lock);
    auto it = Registry().entries.find(full);
    if (it == Registry().entries.end()) return false;
    // The entry is moved out under the lock; released is destroyed when the function returns, so
    // the mutex is closed after the registry lock is let go.
    released = std::move(it->second);
    Registry().entries.erase(it);
  }
  return true;
}

// ---- Starting programs ------------------------------------------------------

namespace {

// The command line a Windows child gets: the program in quotes, a blank,
// the parameters.
std::vector<std::string> ChildArgv(std::string_view program, std::string_view parameters) {
  // For file "C:\\a b\\x.exe" and parameters "-v" the line is "\"C:\\a b\\x.exe\" -v", then split
  // by the Windows rules so the blank inside the quotes stays in one argument.
  std::string line = fmt::format("\"{}\"", program);
  if (!parameters.empty()) line += fmt::format(" {}", parameters);
  return proc::SplitCommandLine(line);
}

}  // namespace

uint32_t ShellExecuteAndWait(std::string_view file, std::string_view parameters, bool wait, std::string_view directory,
                             bool /*show*/, uint32_t timeout_ms) {
  proc::SpawnOptions options;
  options.program = std::string(file);
  options.argv = ChildArgv(file, parameters);
  options.directory = std::string(directory);
  std::unique_ptr<proc::Process> process;
  // A failed start returns the spawn's code unchanged, before any waiting.
  if (uint32_t rc = proc::Spawn(options, &process); rc != proc::kSuccess) return rc;
  if (!wait) return 0;
  // The wait's outcome is not checked; ExitCode reports whatever state the child has after it.
  process->Wait(timeout_ms);
  return process->ExitCode();
}

uint32_t ShellExecuteInOwnGroup(std::string_view file, std::string_view parameters, std::string_view directory,
                                std::unique_ptr<proc::Process>* out) {
  proc::SpawnOptions options;
  options.program = std::string(file);
  options.argv = ChildArgv(file, parameters);
  options.directory = std::string(directory);
  options.own_process_group = true;
  // No wait here: the process goes to *out and the spawn's code is returned.
  return proc::Spawn(options, out);
}

uint32_t ShellExecuteAndWait5s(std::string_view file, std::string_view parameters, std::string_view directory) {
  return ShellExecuteAndWait(file, parameters, true, directory, true, 5000);
}

uint32_t CreateRestrictedProcess(std::string_view application, std::string_view arguments, uint32_t* exit_code) {
  auto host = proc::ResolveProgram(application);
  // A name without any separator is rejected with kFileNotFound even when it resolves.
  if (!host || application.find_first_of("\\/") == std::string_view::npos) return proc::kFileNotFound;
  proc::SpawnOptions options;
  options.program = std::string(application);
  // The arguments always follow a blank, even when empty.
  options.argv = proc::SplitCommandLine(fmt::format("\"{}\" {}", application, arguments));
  options.drop_to_invoking_user = true;
  std::unique_ptr<proc::Process> process;
  if (uint32_t rc = proc::Spawn(options, &process); rc != proc::kSuccess) return rc;
  // Fixed 5000 ms wait; the function returns 0 even when the child is still running.
  process->Wait(5000);
  if (exit_code) *exit_code = process->ExitCode();
  return 0;
}

uint32_t RunRegsvr32(std::string_view path) {
  std::string line = fmt::format("regsvr32 /s \"{}\"", path);
  proc::SpawnOptions options;
  options.program = "regsvr32";
  options.argv = proc::SplitCommandLine(line);
  std::unique_ptr<proc::Process> process;
  // Any start failure maps to 0xFFFFFFFF instead of the spawn's code.
  if (proc::Spawn(options, &process) != proc::kSuccess) return 0xFFFFFFFF;
  process->Wait(proc::kInfinite);
  return process->ExitCode();
}

// ---- Marks and retries ------------------------------------------------------

RegistryMark::RegistryMark(std::string name)
    : name_(std::move(name)), key_(MultiInst::Instance().GetRegistryKey(ComponentType::Other) + "\\Mark") {}

// A missing value reads as 0, the same as unset.
bool RegistryMark::IsSet() const { return ReadRegistryQword(HKEY_CURRENT_USER, key_, name_, 0) != 0; }

bool RegistryMark::Set() const { return WriteRegistryQword(HKEY_CURRENT_USER, key_, name_, 1); }

bool RetryN(std::function<bool()> f, int count, int delay_ms, const RetrySleeper& sleeper) {
  // f is moved into a local so that the reset below destroys it and its captures before returning.
  std::function<bool()> callable = std::move(f);
  bool done = false;
  for (int i = 0; i < count; ++i) {
    if (callable()) {
      done = true;
      break;
    }
    // The sleeper gets an absolute deadline and runs after every failed call, the last one
    // included.
    if (delay_ms > 0) sleeper(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms));
  }
  callable = nullptr;
  return done;
}
