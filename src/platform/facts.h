// Machine facts that Linux cannot answer the Windows way: defaults of the
// emulated machine, overridden by <sysroot>/facts.json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace platform {

struct MachineFacts {
  std::string windows_version = "10.0.19045";  // major.minor.build
  unsigned ansi_code_page = 936;
  bool elevated = false;                       // default: effective uid 0
  std::string user_name;                       // default: the Linux user
  std::string architecture = "x64";
  // The machine's own architecture where it differs from what this process
  // sees (an x64 process on "ARM64"); default: `architecture`.
  std::string native_architecture;
  nlohmann::json raw = nlohmann::json::object();
};

// Cached; ResetSysrootCaches() reloads. A facts.json that is not JSON, or a
// key of the wrong type, refuses the machine (see RefuseMachine).
MachineFacts GetFacts();

// Major, minor and build of windows_version ("10.0.19045" -> 10, 0, 19045).
struct WindowsVersion {
  unsigned major = 0, minor = 0, build = 0;
};
WindowsVersion GetWindowsVersion();

}  // namespace platform
