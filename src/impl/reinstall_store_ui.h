// The store client's UI library and its backup. A product whose library
// was moved aside (the backup "velmars.bak" in the user data root) runs in
// a reduced mode; putting the library back returns it to normal mode.
#pragma once

#include <string>

#include "foundation/process.h"

namespace store_ui::support {

// "velmars.bak" in the user data root (folder not created).
std::string StoreUiBackupPath();

// Copies the backup over the library (GetStoreUiDllPath), up to 3 tries
// with a 1000 ms pause (scaled by timing_scale) after every failed one. The
// copy goes to a temporary file first and is renamed over the library, so
// an existing library is never left truncated. False when every try failed
// (no backup, no library folder, a write error); nothing is created then.
bool RestoreStoreUiDll(const RetrySleeper& sleeper = SleepUntil);

}  // namespace store_ui::support
