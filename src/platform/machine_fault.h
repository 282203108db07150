// The first failure of the machine's shared state that leaves a run nothing
// sound to stand on: the registry cannot be opened, read or written for
// another reason than a lock held elsewhere (a damaged file, a full or
// read-only disk), or a named object cannot be made or opened. The start-up
// looks at it and ends the run with the reason instead of going on blind.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Keeps `reason` unless a fault was noted before. Any thread.
void NoteMachineFault(const std::string& reason);

// The first fault noted, if any.
std::optional<std::string> MachineFault();

// Forgets the noted fault (tests).
void ClearMachineFault();

}  // namespace platform
