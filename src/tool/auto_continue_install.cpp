/*
 * Keeps the auto-continue task as task.json in a folder under the product data directory and
 * reports saves, reads and removals as "auto_continue_install" events. Saving refuses counts at
 * the limit. Reading returns nullopt for a missing folder or file or bad JSON. Removal deletes the
 * Run value before the file. InstallContinuedTaskStore hands read, missing-report and remove
 * callbacks to the global configuration, which calls them in a continued run.
 */
#include "tool/auto_continue_install.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "foundation/bounded_json.h"
#include "foundation/logger.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "global_config/g_config.h"
#include "platform/file_io.h"
#include "platform/winpath.h"
#include "telemetry/reporter.h"

namespace {

// Host path of the task folder; empty when the data folder is unknown or
// missing.
std::filesystem::path TaskFolder() {
  std::string data = ContinueInstallDataDirectory();
  if (data.empty()) return {};
  std::filesystem::path host = platform::winpath::ToHostOrInvalid(data);
  std::error_code ec;
  // A data folder that is missing or not a directory yields an empty path, which every caller
  // treats as no task folder; the task folder itself need not exist yet.
  if (!std::filesystem::is_directory(host, ec)) return {};
  return host / "continue_install_task";
}

}  // namespace

void to_json(nlohmann::json& j, const ContinueInstallTaskInfo& info) {
  j = nlohmann::json{{"count", info.count},
                     {"installer_param", info.installer_param},
                     {"display_name", info.display_name},
                     {"timestamp", info.timestamp}};
}

void from_json(const nlohmann::json& j, ContinueInstallTaskInfo& info) {
  const auto& count = j.at("count");
  const auto& param = j.at("installer_param");
  const auto& name = j.at("display_name");
  const auto& stamp = j.at("timestamp");
  // Checked up front because get<int32_t> would otherwise convert a float count or timestamp. The
  // error names the count's type when the count is wrong, else the timestamp's.
  if (!count.is_number_integer() || !stamp.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, "type must be number, but is " +
                                                      std::string(count.is_number_integer() ? stamp.type_name()
                                                                                            : count.type_name()),
                                             &j);
  }
  info.count = count.get<int32_t>();
  info.installer_param = param.get<std::string>();
  info.display_name = name.get<std::string>();
  info.timestamp = stamp.get<uint32_t>();
}

void report(int32_t action, int32_t result, const std::string& installer_param, int32_t count, int32_t extra_code) {
  std::string pkgname;
  try {
    // A parse failure, a non-object document or a missing or non-string app_id is caught here and
    // leaves pkgname empty; the event is still sent.
    nlohmann::json param = ParseBoundedJson(installer_param, kMaxJsonDepth, kMaxInstallJsonBytes);
    pkgname = param["app_id"].get<std::string>();
  } catch (const std::exception& e) {
    LOG("auto continue install. report. parse json failed e:{}", e.what());
    pkgname.clear();
  }
  velmars_report::ParamMap params;
  params["action"] = std::to_string(action);
  params["result"] = std::to_string(result);
  params["proc_name"] = ContinueInstallProcName();
  // from_source carries the whole installer_param string, not just its app_id.
  params["from_source"] = installer_param;
  params["count"] = std::to_string(count);
  params["pkgname"] = pkgname;
  params["extra_code"] = std::to_string(extra_code);
  velmars_report::Reporter::GetInstance().Report("auto_continue_install", params);
}

std::string BuildContinueInstallRunValue(const std::string& launcher_path) {
  std::map<std::string, std::string> options = {
      {"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "PlayHarborInstaller.exe"}};
  // The launcher path is wrapped in quotes so a path with spaces stays one argument.
  return fmt::format("\"{}\" {}", launcher_path, BuildCommandLine(options));
}

bool AddContinueInstallRunKey() {
  return WriteRegistryString(HKEY_CURRENT_USER, kRunKey, kRunValueName,
                             BuildContinueInstallRunValue(ContinueInstallLauncherPath()));
}

bool SaveContinueInstallTaskInfo(const ContinueInstallTaskInfo& info) {
  // A count at the limit or above is refused before the disk is touched, and the refusal is still
  // reported.
  if (info.count >= kContinueInstallLimit) {
    LOG("save continue install task limit! {} {}", info.count, kContinueInstallLimit);
    report(2, 1, info.installer_param, info.count, 0);
    return false;
  }
  std::filesystem::path folder = TaskFolder();
  if (folder.empty()) {
    LOG("data dir not exist");
    report(2, 2, info.installer_param, info.count, 0);
    return false;
  }
  try {
    std::error_code ec;
    // This create_directory is the throwing form; a failure lands in the catch below and is
    // reported with result 0.
    if (!std::filesystem::exists(folder)) std::filesystem::create_directory(folder);
    std::filesystem::path file = folder / "task.json";
    // Written whole or not at all: a reader never finds half a task.
    if (!platform::WriteFileAtomically(file, nlohmann::json(info).dump())) {
      LOG("file save fail {}", file.string());
      // A failed atomic write returns false without sending an event.
      return false;
    }
    LOG("save task info {}", file.string());
    report(2, 1, info.installer_param, info.count, 0);
    return true;
  } catch (const std::exception&) {
    report(2, 0, info.installer_param, info.count, 0);
    return false;
  }
}

std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo() {
  std::filesystem::path folder = TaskFolder();
  if (folder.empty()) return std::nullopt;
  ContinueInstallTaskInfo info;
  try {
    // system_error is caught first because it derives from std::exception. Its
    // no_such_file_or_directory code is the ordinary no-task case and goes unlogged; other read
    // errors and from_json's key or type errors are logged.
    info = ReadBoundedJsonFile(folder / "task.json").get<ContinueInstallTaskInfo>();
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) LOG("try get task info. read failed e:{}", e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    LOG("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  // Only a successful read sends an event (action 3, result 1).
  report(3, 1, info.installer_param, info.count, 0);
  return info;
}

void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code) {
  // The Run value is deleted first and whatever the folder's state, so an unknown data folder
  // still stops the start at the next logon.
  DeleteRegistryValues(HKEY_CURRENT_USER, kRunKey, {kRunValueName});
  std::filesystem::path folder = TaskFolder();
  if (folder.empty()) {
    LOG("data dir not exist");
    return;
  }
  std::filesystem::path file = folder / "task.json";
  std::error_code ec;
  // Non-throwing remove: a file that is already gone leaves ec at 0, so result 0 covers both
  // removed and absent.
  std::filesystem::remove(file, ec);
  LOG("remove continue install task file. path {} code {}", file.string(), ec.value());
  report(1, ec.value(), installer_param, count, extra_code);
}

void InstallContinuedTaskStore() {
  GConfig::ContinuedTaskStore store;
  // Each call rereads the file and, on success, sends a read event.
  store.read = []() -> std::optional<GConfig::ContinuedTask> {
    std::optional<ContinueInstallTaskInfo> info = TryGetContinueInstallTaskInfo();
    if (!info) return std::nullopt;
    return GConfig::ContinuedTask{info->count, info->installer_param};
  };
  store.report_missing = [](const std::string& installer_param, int32_t count) {
    report(5, 0, installer_param, count, 0);
  };
  store.remove = [](const std::string& install_json, int32_t count) {
    // The configuration's removal always passes extra_code 0.
    RemoveContinueInstallTask(install_json, count, 0);
  };
  GConfig::SetContinuedTaskStore(std::move(store));
}
