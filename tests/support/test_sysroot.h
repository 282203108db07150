// A fresh machine for one test: a temporary sysroot that VELMARS_SYSROOT
// points at while the object lives.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_port.h"

namespace testing_support {

class TestSysroot {
 public:
  TestSysroot();
  ~TestSysroot();
  TestSysroot(const TestSysroot&) = delete;
  TestSysroot& operator=(const TestSysroot&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes <sysroot>/<name> (settings.json, facts.json, drives.json, ...)
  // and drops the platform's cached copies.
  void WriteJson(const std::string& name, const nlohmann::json& doc);
  // Sets the top-level keys of `values` in <sysroot>/<name>, keeping its
  // other keys (a missing or unreadable file counts as {}).
  void MergeJson(const std::string& name, const nlohmann::json& values);
  void WriteFile(const std::string& relative, const std::string& content);

  // Host path of a Windows path in this sysroot.
  std::filesystem::path Host(const std::string& windows_path) const;

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Folder of the build tree (for built programs such as regtool).
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();

// The whole content of a file; "" when it cannot be read.
std::string ReadFileText(const std::filesystem::path& path);

// Runs argv (no shell), returns the exit code; stdout into *out when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               const std::string& input = "");

}  // namespace testing_support
