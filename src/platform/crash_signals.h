// The crash filter's signal layer: SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT are caught on an alternate stack. Everything the handler needs is
// prepared at installation: the product log opened for appending, this
// process's crash record file, the fixed parts of the log lines, the module
// table and the backtrace unwinder. The handler itself only does
// async-signal-safe work: it captures the frames, writes the crash lines to
// the log and the facts to the record with write(2), then wakes the
// reporter thread (started at installation, blocked on a pipe) and waits
// for it a bounded time. Then the default action is restored and the
// signal raised again, so the process ends by its signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/crash_record.h"

namespace platform::crash {

// The Windows exception code of a crash signal: SIGSEGV and SIGBUS
// 0xC0000005, SIGILL 0xC000001D, SIGFPE 0xC0000094, SIGABRT 0xC0000409;
// 0 for any other signal.
uint32_t ExceptionCodeOfSignal(int signal);

// Runs on the reporter thread during a crash with the captured facts; must
// return by `deadline`. Bit i of the result: event type i is kept, which
// the record then says.
using CrashDelivery = std::function<unsigned(const CrashFacts& facts, std::chrono::steady_clock::time_point deadline)>;

struct Options {
  std::filesystem::path log_path;       // appended to; no log lines when empty
  std::filesystem::path record_folder;  // the user's own data folder
  std::string function_name;            // the function the log lines name
  CrashDelivery deliver;
  // From the signal to the end of the process.
  std::chrono::milliseconds limit{2000};
};

// Installs the handlers, once; later calls return false and change
// nothing. A record file that cannot be made leaves only the log lines.
bool Install(Options options);

// True once a crash handler has started in this process.
bool Crashing();

// This process's record file (empty before Install or when none).
std::filesystem::path OwnRecordPath();

struct ModuleLocation {
  std::string name;    // file name of the module, "Unknown" when none
  uintptr_t base = 0;  // load address, 0 when unknown
};

// The loaded module (program or shared library) that holds `address`
// (not in a signal handler).
ModuleLocation ModuleOfAddress(uintptr_t address);

}  // namespace platform::crash
