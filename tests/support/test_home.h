// Every test process lives in a home of its own: HOME and the XDG data,
// config, cache and state folders point at a temporary folder made for the
// process, and an inherited VELMARS_SYSROOT is dropped, so product code run
// without a TestSysroot (and every program a test starts) writes there and
// never into the user's own data folder.
#pragma once

#include <filesystem>

namespace testing_support {

// Makes the process's home and points the environment at it. A process
// started by a test program (a death test run again) that already carries
// one keeps it.
void EnterTestHome();

// Removes the home this process made; a no-op for one it only kept.
void LeaveTestHome();

// The home of this process, empty before EnterTestHome().
const std::filesystem::path& TestHomePath();

}  // namespace testing_support
