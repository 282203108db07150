// The auto-continue task: task.json in the data folder's
// "continue_install_task" and the Run value "VelmarsInstaller" that starts
// the launcher at the next logon. An installation is continued at most
// twice. Callers save the task first and add the Run value only when the
// save succeeded, so the Run value never points at a missing task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ContinueInstallTaskInfo {
  int32_t count = 0;
  std::string installer_param;
  std::string display_name;
  uint32_t timestamp = 0;
};

// All four keys; from_json throws on a missing key or a wrong type.
void to_json(nlohmann::json& j, const ContinueInstallTaskInfo& info);
void from_json(const nlohmann::json& j, ContinueInstallTaskInfo& info);

inline constexpr int32_t kContinueInstallLimit = 3;
inline constexpr const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char kRunValueName[] = "VelmarsInstaller";

// Sends "auto_continue_install" (action 1 remove, 2 save, 3 read, 5 abort).
void report(int32_t action, int32_t result, const std::string& installer_param, int32_t count, int32_t extra_code);

// "\"<launcher>\" --auto-continue-install \"1\" --from \"9\" --launch-proc-name \"PlayHarborInstaller.exe\" "
std::string BuildContinueInstallRunValue(const std::string& launcher_path);

// Writes the Run value; the registry write's result.
bool AddContinueInstallRunKey();

// Writes task.json (temporary file, then rename). Refuses a count of 3 or
// more. True only when the file is in place.
bool SaveContinueInstallTaskInfo(const ContinueInstallTaskInfo& info);

// The saved task, or nullopt (no data folder, no file, bad JSON).
std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo();

// Deletes the Run value and task.json; the arguments only feed the event.
void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code);

// Lets the configuration take the task of a continued run
// (GConfig::SetContinuedTaskStore): the saved task, event action 5 when it
// is missing or its count is out of range, removal once taken.
void InstallContinuedTaskStore();

// Where the task lives (Windows paths): the product data folder (created
// when missing; empty when unknown) and the launcher of the main client.
std::string ContinueInstallDataDirectory();
std::string ContinueInstallLauncherPath();
// The running executable's file name without extension.
std::string ContinueInstallProcName();
