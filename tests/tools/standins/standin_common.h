// Shared bits of the stand-in programs: where they record how they ran.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// Folder of the running program (host path).
std::filesystem::path ProgramDir();

// The test machine's folder while it exists. A stand-in can outlive its
// test, and must not bring the removed machine back (SysrootPath() makes a
// missing one).
std::optional<std::filesystem::path> MachineFolder();

// Appends one JSON line to <sysroot>/standins/<file>.
void Record(const std::string& file, const nlohmann::json& line);

// {"argv": [...], "cwd": "...", "pid": N}
nlohmann::json Invocation(int argc, char** argv);

}  // namespace standin
