// The crash filter's signal layer: SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT are caught on an alternate stack. The handler does only
// async-signal-safe work: it writes the signal, the fault address and the
// first backtrace() frames to a pipe opened at installation and waits a
// bounded time for the crash thread, which hands the record to the
// installed reporter. Then the default action is restored and the signal
// raised again, so the process ends by its signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::crash {

constexpr int kMaxFrames = 8;

// What the handler captured; plain data, written to the pipe whole.
struct CrashRecord {
  int signal = 0;
  uintptr_t address = 0;        // the faulting instruction (program counter)
  uintptr_t data_address = 0;   // siginfo's si_addr
  int frame_count = 0;
  uintptr_t frames[kMaxFrames] = {};
};

// The Windows exception code of a crash signal: SIGSEGV and SIGBUS
// 0xC0000005, SIGILL 0xC000001D, SIGFPE 0xC0000094, SIGABRT 0xC0000409;
// 0 for any other signal.
uint32_t ExceptionCodeOfSignal(int signal);

// Runs on the crash thread with the captured record. The handler goes on
// when it returns or when `handler_wait` (see Install) has passed.
using CrashReporter = std::function<void(const CrashRecord&)>;

// Installs the handlers, an alternate stack for the calling thread, the
// pipe and the crash thread; backtrace() is called once here so that its
// library is loaded before any crash. The first call wins; later calls
// return false and change nothing. `handler_wait` bounds how long the
// handler waits for the reporter.
bool Install(CrashReporter reporter, std::chrono::milliseconds handler_wait = std::chrono::milliseconds(2000));

// Gives the calling thread an alternate signal stack of its own (once per
// thread), so that a stack overflow of that thread is reported too.
void PrepareThread();

struct ModuleLocation {
  std::string name;     // file name of the module, "Unknown" when none
  uintptr_t base = 0;   // load address, 0 when unknown
};

// The loaded module (program or shared library) that holds `address`.
ModuleLocation ModuleOfAddress(uintptr_t address);

}  // namespace platform::crash
