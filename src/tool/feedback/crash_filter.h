// The installer's crash report: when a thread dies of a fault or an abort
// (an uncaught exception), the exception code, its address and module and
// the first stack frames are written to the product log and sent as two
// "installer_crash" events, within 2000 ms; then the process ends by its
// signal. Installed once at start-up, after reporting is set up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/crash_signals.h"
#include "telemetry/reporter.h"

namespace feedback {

// The module that holds an address: its file name ("Unknown" when none)
// and base (0 when unknown).
using ModuleLocation = platform::crash::ModuleLocation;
ModuleLocation GetModuleOfAddress(uintptr_t address);

// What a crash produces: the two event parameter maps and the log lines,
// in order.
struct CrashReport {
  velmars_report::ParamMap first;
  velmars_report::ParamMap second;
  std::vector<std::string> log_lines;
};

// Builds the report of an exception `code` at `address` with the captured
// frames (at most 8 are used); `module_of` finds the module of an address.
CrashReport BuildCrashReport(uint32_t code, uintptr_t address, const std::vector<uintptr_t>& frames,
                             const std::function<ModuleLocation(uintptr_t)>& module_of);

// How the crash thread waits, after reporting, for the report to be kept:
// called with the time left; returns when kept or the time is up.
using CrashDeliveryWait = std::function<void(std::chrono::milliseconds)>;

// Reports one captured crash: logs the lines (function "operator ()"),
// sends both events through the reporter, then waits up to `limit` after
// the start for the logger's writer and for `wait`, or without one until
// both events are recorded in the analytics request store.
void CrashHandler(const platform::crash::CrashRecord& record, const CrashDeliveryWait& wait,
                  std::chrono::milliseconds limit);

// Installs the filter for the process (once); `wait` replaces the wait for
// the request store (tests).
void InstallCrashFilter(CrashDeliveryWait wait = {});

}  // namespace feedback
