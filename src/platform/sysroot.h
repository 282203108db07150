// The sysroot: one host folder that stands for the Windows machine.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Exit status of a program whose sysroot is refused.
constexpr int kSysrootRefusedExitCode = 101;

// Host folder of the machine: $VELMARS_SYSROOT, else DefaultSysrootPath().
// Created (0700) on first use. Read from the environment on every call, so a
// test can switch machines by setting the variable. A folder that another
// user could change (not owned by root or the effective user, or writable by
// group or others), or no sysroot at all, ends the process with a message on
// stderr and kSysrootRefusedExitCode: nothing of such a machine is used.
std::filesystem::path SysrootPath();

// Ends the process as a refused sysroot does: "velmars: <reason>" on stderr
// and kSysrootRefusedExitCode. For machine files that cannot be used.
[[noreturn]] void RefuseMachine(const std::string& reason);

// ${XDG_DATA_HOME:-<home>/.local/share}/velmars/sysroot, with <home> from
// $HOME or, when that is unset, the effective user's home in the password
// database (never a shared temporary folder); empty without either.
std::filesystem::path DefaultSysrootPath();

// <sysroot>/<relative>, e.g. SysrootFile("registry.db").
std::filesystem::path SysrootFile(const std::string& relative);

// Drops every value cached from the sysroot's files (settings.json,
// facts.json, drives.json). Tests call it after writing those files.
void ResetSysrootCaches();

// Creates `dir` and its parents; new folders get `mode`. False on failure.
bool MakeDirs(const std::filesystem::path& dir, unsigned mode = 0755);

}  // namespace platform
