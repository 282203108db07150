// Reporting set-up at start-up: the analytics configuration, the static
// and volatile report parameters, and the delayed hardware detection that
// records the machine's virtualization state.
#pragma once

#include <string>

#include "report/tally_types.h"

// The installer's analytics app key.
inline constexpr char kReportAppKey[] = "7QAZ51RTK2MX8PDC";

// True only when HKLM <base key> "DEV_enable_tally_debug" is a REG_QWORD 1.
bool ReportDebugEnabled();
// The user data folder "db" (created when missing), where the analytics
// store lives.
std::string ReportStoreFolder();

namespace param {
// Sets app_key, debug and db_path; the caller has set the other fields.
void InitTallyConfig(TallyConfig& config);
}  // namespace param

// Once per process: caches the screen facts, builds the configuration and
// the parameter maps, starts the reporter, and starts the detached
// hardware-detection thread.
void InitReport();

// Writes "VtState" (REG_QWORD, HKLM product base key); whether it worked.
bool WriteVtState(int value);

// Outside Windows 7: writes "HyperVState" (unless unknown) and "VtState"
// (unless the processor's support cannot be read); then marks the graphics
// facts ready.
void DetectHardwareState();
// The thread body: DetectHardwareState 500 ms (times timing_scale) after
// the thread started.
void DelayedHardwareDetect();
