// Runs a console command and collects what it prints: started with one
// pipe for standard output and standard error, never a shell, bounded in
// time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// How long a captured command may run before it is killed.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{30000};

// Splits `command_line` by the Windows rules, resolves its program like
// every program of the machine (a bare name only in C:\Windows\System32),
// starts it with standard input from /dev/null and standard output and
// standard error on one pipe, and returns everything it wrote, in order.
// A command still running after `limit` is killed (SIGKILL) and what it
// wrote so far is returned. Output of grandchildren that keep the pipe
// open after the command ended is not waited for.
// nullopt when the line is empty, the program cannot be found, or the pipe
// or the process cannot be created.
std::optional<std::string> RunCapture(std::string_view command_line,
                                      std::chrono::milliseconds limit = kCommandTimeLimit);

}  // namespace platform
