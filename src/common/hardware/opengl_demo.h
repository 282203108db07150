// The stored result of the platform's OpenGL check program
// ("OpenglDemoResult", REG_QWORD, HKLM Env key), obtained in the
// background while none is stored.
#pragma once

#include <chrono>
#include <cstdint>

inline constexpr int64_t kOpenglDemoNoResult = -10240;
// The check gets this long (times timing_scale) before it is killed.
inline constexpr std::chrono::milliseconds kOpenglDemoTimeLimit{60000};

// The stored result; while none is stored: kOpenglDemoNoResult, and the
// check is started once per process on a detached thread.
int64_t GetOpenglDemoResult();

// Runs "opengl_checker.exe" of the main client's current version folder
// (hidden, no arguments, in that folder) unless a stored result is 0, and
// stores its exit code (or the start's error code). A missing program
// stores nothing and gives 0; a check that outlives `time_limit` is killed,
// nothing is stored and 259 is returned.
int32_t RunOpenglDemo(std::chrono::milliseconds time_limit);
int32_t RunOpenglDemo();
