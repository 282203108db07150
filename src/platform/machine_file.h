// The machine's own JSON files in the sysroot (settings.json, facts.json,
// drives.json), read within bounds and checked key by key. A file that is
// not what it should be refuses the machine as a sysroot that others could
// change does: a reason on stderr and kSysrootRefusedExitCode. Running on
// with the defaults instead would send the installer to the production
// hosts, or to the wrong drives, without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::internal {

// Longest machine file read.
inline constexpr size_t kMaxMachineFileBytes = 1024 * 1024;

class MachineFile {
 public:
  // Reads <root>/<name>; no such file reads as an empty object. A file that
  // cannot be read, is not JSON within the bounds (depth, kMaxMachineFileBytes)
  // or is not an object refuses the machine.
  MachineFile(const std::filesystem::path& root, const char* name);

  const nlohmann::json& doc() const { return doc_; }

  // The member `key` of `object` (the document, or a part of it whose keys
  // are shown as `prefix` + key), by type: nullopt when it is absent or
  // null; any other type refuses the machine, naming the file and the key.
  std::optional<std::string> String(const nlohmann::json& object, const std::string& key,
                                    const std::string& prefix = "") const;
  std::optional<bool> Bool(const nlohmann::json& object, const std::string& key, const std::string& prefix = "") const;
  // A whole number from 0 to `max`.
  std::optional<uint64_t> Unsigned(const nlohmann::json& object, const std::string& key,
                                   const std::string& prefix = "",
                                   uint64_t max = std::numeric_limits<uint64_t>::max()) const;
  std::optional<double> Number(const nlohmann::json& object, const std::string& key,
                               const std::string& prefix = "") const;
  // A string (a list of one) or an array of strings.
  std::optional<std::vector<std::string>> StringList(const nlohmann::json& object, const std::string& key,
                                                     const std::string& prefix = "") const;

  // Refuses the machine: `shown_key` of this file is not `expected`.
  [[noreturn]] void RefuseValue(const std::string& shown_key, const std::string& expected,
                                const nlohmann::json& value) const;

 private:
  std::filesystem::path file_;
  nlohmann::json doc_;
};

}  // namespace platform::internal
