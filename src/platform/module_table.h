// The loaded modules (program and shared libraries) of the process, kept
// in fixed storage so that a signal handler can look an address up without
// the loader's lock or the allocator. Refreshed only outside handlers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash {

constexpr size_t kModuleNameMax = 128;

struct ModuleRef {
  char name[kModuleNameMax] = "Unknown";  // file name; "Unknown" for no module
  uintptr_t base = 0;                     // load address; 0 for no module
};

// Takes the loaded modules again when any were loaded or unloaded since the
// last time (not in a signal handler).
void RefreshModuleTable();

// The module of `address` in the last table taken; async-signal-safe.
ModuleRef FindModule(uintptr_t address);

// While set, RefreshModuleTable leaves the table as it is (a handler may be
// reading it).
void FreezeModuleTable();

}  // namespace platform::crash
