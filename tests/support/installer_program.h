// Running the built installer from a test: a stamped copy, started without
// a shell, waited for with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Copies the built installer to `target` with `block` appended by the
// stamping tool. Returns the tool's exit code (0 on success).
int StampInstaller(const std::string& target, const std::string& block);

// Starts `program` with `args` (argv[0] is the program), no shell. -1 when
// it cannot be started.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args);

// Polls `condition` every 20 ms until it holds or `limit` passes; its last
// answer.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Exit code of `pid`; -1 after a kill when it outlives `limit`, or when it
// ended by a signal.
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace testing_support
