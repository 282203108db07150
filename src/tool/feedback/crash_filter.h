// The installer's crash report: when a thread dies of a fault or an abort
// (an uncaught exception), the exception code, its address and module and
// the first stack frames are written to the product log and sent as two
// "installer_crash" events, within 2000 ms; then the process ends by its
// signal. Installed once, at the first step of the start-up: a crash
// before reporting is set up keeps its events in its record.
//
// The facts are also written to this process's crash record in the user's
// data folder. While crashing, the reporter thread hands both events to
// the analytics SDK and waits for them to be in its request store; what it
// could not keep there, a later run delivers from the record, which it
// removes once both events are stored or delivered: a crash is reported
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
// The same from the facts of a crash record.
CrashReport BuildCrashReport(const platform::crash::CrashFacts& facts);

// Hands the events not yet kept (kept[i] for type i) to their destination
// before `deadline`; `crashing` while this process is the one that crashed.
// Bit i of the result: event type i is kept now.
using CrashEventDelivery = std::function<unsigned(const CrashReport& report, const bool kept[2],
                                                  std::chrono::steady_clock::time_point deadline, bool crashing)>;

// The installer's delivery: both events into the analytics request store
// (the SDK sends them from there, now or in a later run). Outside a crash,
// an event the store could not keep counts as kept only once the service
// took it.
unsigned DeliverToRequestStore(const CrashReport& report, const bool kept[2],
                               std::chrono::steady_clock::time_point deadline, bool crashing);

// Delivers the crash records of earlier processes in `folder` (all but
// `own`) and removes each once both events are kept. Records of running
// processes, records that do not parse and files that are not this user's
// private records are left alone, with a log line.
void DeliverLeftOverCrashRecords(const std::filesystem::path& folder, const std::filesystem::path& own,
                                 const CrashEventDelivery& deliver);

struct CrashFilterSetup {
  CrashEventDelivery deliver = DeliverToRequestStore;
  std::filesystem::path record_folder;  // empty: the user data folder
};

// Installs the filter for the process (once). It needs no more than the
// product log started (and the record folder, which reads no registry), so
// the start-up installs it before anything else can fault; the delivery
// keeps nothing until the analytics SDK runs, and the record carries such
// a crash to a later run.
void InstallCrashFilter(CrashFilterSetup setup = {});

// Once reporting is up: delivers the records of earlier processes with the
// filter's delivery from its record folder, on a thread of its own. Once;
// nothing before InstallCrashFilter.
void StartLeftOverCrashDelivery();

}  // namespace feedback
