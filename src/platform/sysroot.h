// The sysroot: one host folder that stands for the Windows machine.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Host folder of the machine: $VELMARS_SYSROOT, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/velmars/sysroot. Created (0700) on
// first use. Read from the environment on every call, so a test can switch
// machines by setting the variable.
std::filesystem::path SysrootPath();

// <sysroot>/<relative>, e.g. SysrootFile("registry.db").
std::filesystem::path SysrootFile(const std::string& relative);

// Drops every value cached from the sysroot's files (settings.json,
// facts.json, drives.json). Tests call it after writing those files.
void ResetSysrootCaches();

// Creates `dir` and its parents; new folders get `mode`. False on failure.
bool MakeDirs(const std::filesystem::path& dir, unsigned mode = 0755);

}  // namespace platform
