// Shared set-up of the fuzz targets: a private machine (sysroot) per fuzzing
// process, removed at exit, and small helpers to cut an input into pieces.
// Each target includes this header once, from its one source file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysroot.h"

namespace fuzz_support {

inline std::filesystem::path& SysrootFolder() {
  static std::filesystem::path folder;
  return folder;
}

inline void RemoveSysroot() {
  std::error_code ec;
  if (!SysrootFolder().empty()) std::filesystem::remove_all(SysrootFolder(), ec);
}

// Makes a fresh sysroot for this process and points VELMARS_SYSROOT at it.
// Called once, from LLVMFuzzerInitialize below.
inline const std::filesystem::path& MakeSysroot() {
  if (SysrootFolder().empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmars-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ::abort();
    SysrootFolder() = tmpl;
    ::setenv("VELMARS_SYSROOT", tmpl.c_str(), 1);
    platform::ResetSysrootCaches();
    ::atexit(RemoveSysroot);
  }
  return SysrootFolder();
}

// The input's pieces between NUL bytes (an empty input gives no pieces).
inline std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  if (size == 0) return pieces;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (true) {
    size_t end = text.find('\0', start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace fuzz_support

// Every target runs on its own machine; set-up of its own files follows on
// its first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::MakeSysroot();
  return 0;
}
