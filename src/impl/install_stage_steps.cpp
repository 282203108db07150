// The install-stage steps shared by every install object: registry values
// around the install, the archive engine, unpacking, key files, each
// package's "Setup.exe", the uninstall entry and the auto-start switch.
#include <filesystem>
#include <map>
#include <system_error>

#include "foundation/hash.h"
#include "foundation/logger.h"
#include "foundation/probes.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "global_config/g_config.h"
#include "impl/install_impl.h"
#include "platform/archive.h"
#include "platform/file_io.h"
#include "platform/folder_trust.h"
#include "platform/settings.h"
#include "platform/winpath.h"
#include "telemetry/installer_events.h"
#include "tool/client_switches.h"
#include "tool/uninstall_entry.h"

namespace {

constexpr int kUnzipAttempts = 3;
constexpr int kLandedRounds = 5;
constexpr std::chrono::milliseconds kLandedPause{1000};
// How often a running Setup is checked for a stop, how long a stop waits
// for it to end by itself before its group is ended, and how long the end
// of the group is waited for: together well inside the front end's 3 s
// exit limit, which must still hold the failure exit's registry work, so
// the run ends as canceled. Waits for another program: not scaled.
constexpr uint32_t kSetupStopPoll = 100;
constexpr uint32_t kSetupStopWait = 1000;
constexpr uint32_t kSetupKillWait = 500;
const char* const kMainClientKeyFiles[] = {"PlayHarborLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"};

std::string LastPathElement(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

std::string InstallImpl::SetupCommandLine(const data::Component& component) {
  const GConfig& config = GConfig::Instance();
  std::map<std::string, std::string> options;
  options["install"] = "1";
  if (component.type == static_cast<int32_t>(ComponentType::PlayHarborEmulator) && (config.ctrl_flags & 2)) {
    options["install-engine"] = "1";
  }
  options["no-create-desktop-link"] = "1";
  if (config.install_config.auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  options["no-create-start-menu-link"] = "1";
  return BuildCommandLine(options);
}

bool InstallImpl::SetPreRegistry() {
  GConfig& config = GConfig::Instance();
  MultiInst& env = MultiInst::Instance();
  bool ok = env.SetInstallPath(config.default_install_directory) &&
            WriteRegistryString(HKEY_LOCAL_MACHINE, env.GetRegistryKey(ComponentType::Other), "PlayHarborData",
                                config.default_data_directory) &&
            WriteRegistryQword(HKEY_CURRENT_USER, env.GetRegistryKey(ComponentType::PlayHarborEmulator), "BrandCode", 0);
  if (!ok) config.error_code = static_cast<int32_t>(InstErrorCode::RegistryFailed);
  return ok;
}

bool InstallImpl::ReleaseUnzipTool() {
  // The engine is the system's 7-Zip program, not a file written here: its
  // absence is the failure of an engine file that did not land.
  if (platform::archive::EnginePresent()) return true;
  GConfig& config = GConfig::Instance();
  config.error_code = static_cast<int32_t>(InstErrorCode::FileNotLanded);
  config.error_message = "7za.dll";
  LOG("file not found, {}", unzip_dll_path_.empty() ? std::string("7za.dll") : unzip_dll_path_);
  return false;
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::string>& paths) {
  auto all_there = [&] {
    for (const auto& p : paths) {
      if (!PathExists(p)) return false;
    }
    return true;
  };
  for (int round = 0; round < kLandedRounds; ++round) {
    if (all_there()) return true;
    Sleep(platform::ScaledDuration(kLandedPause));
  }
  if (all_there()) return true;
  for (const auto& p : paths) {
    if (PathExists(p)) continue;
    GConfig& config = GConfig::Instance();
    config.error_code = static_cast<int32_t>(InstErrorCode::FileNotLanded);
    config.error_message = LastPathElement(p);
    LOG("file not found, {}", p);
    return false;
  }
  return true;
}

bool InstallImpl::PackageMatchesMd5(const data::Component& component, const std::string& path,
                                    const std::string& known_md5) {
  return Md5Matches(component, path, known_md5.empty() ? FileMd5Hex(path) : known_md5);
}

bool InstallImpl::Md5Matches(const data::Component& component, const std::string& path, const std::string& md5) {
  if (EqualsNoCase(md5, component.md5)) return true;
  LOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
  GConfig& config = GConfig::Instance();
  std::error_code ec;
  const auto host = platform::winpath::ToHostOrInvalid(path);
  const bool exists = std::filesystem::exists(host, ec);
  uintmax_t size = exists ? std::filesystem::file_size(host, ec) : 0;
  config.error_code = static_cast<int32_t>(InstErrorCode::Md5Mismatch);
  config.detail_code_0 = exists ? 1 : 0;
  config.detail_code_1 = (exists && !ec) ? static_cast<int32_t>(size & 0xFFFFFFFFu) : -1;
  config.error_message = component.url;
  config.error_message_1 = md5;
  config.current_component = component.name;
  // The bad bytes must not be resumed or reused by the next run: the
  // package and the downloader's temporary file and index all go.
  RemovePackageFiles(path);
  return false;
}

void InstallImpl::RemovePackageFiles(const std::string& package_path) {
  std::error_code ec;
  for (const char* suffix : {"", ".ranger", ".rgindex"}) {
    if (auto file = platform::winpath::ToHost(package_path + suffix)) std::filesystem::remove(*file, ec);
  }
}

std::shared_ptr<platform::File> InstallImpl::OpenPackage(const data::Component& component, std::string* problem,
                                                         bool* folder_trusted) {
  if (folder_trusted) *folder_trusted = false;
  const std::string& folder = GConfig::Instance().download_directory;
  const auto host = platform::winpath::ToHost(folder);
  if (!host) {
    *problem = folder + " cannot be mapped";
    return nullptr;
  }
  platform::TrustedFolder trusted = platform::OpenTrustedFolder(*host);
  if (!trusted.ok()) {
    *problem = trusted.problem;
    return nullptr;
  }
  if (folder_trusted) *folder_trusted = true;
  auto file = std::make_shared<platform::File>();
  if (!platform::OpenTrustedFileAt(trusted.fd.get(), component.name + ".7z", file.get(), problem)) return nullptr;
  return file;
}

bool InstallImpl::VerifyAndHoldPackage(const data::Component& component) {
  const std::string path = ComponentPackagePath(component);
  std::string problem;
  std::shared_ptr<platform::File> file = OpenPackage(component, &problem);
  if (!file) {
    LOG("package not trusted, {}", problem);
    GConfig& config = GConfig::Instance();
    config.error_code = static_cast<int32_t>(InstErrorCode::Md5Mismatch);
    config.error_message = problem;
    config.current_component = component.name;
    return false;
  }
  if (!Md5Matches(component, path, FileMd5Hex(*file))) return false;
  verified_packages_[component.name] = std::move(file);
  return true;
}

void InstallImpl::HoldVerifiedPackage(const data::Component& component) {
  std::string problem;
  if (auto file = OpenPackage(component, &problem)) {
    verified_packages_[component.name] = std::move(file);
  } else {
    LOG("package not trusted, {}", problem);
  }
}

bool InstallImpl::VerifyPackages() {
  for (const auto& component : components_) {
    if (!VerifyAndHoldPackage(component)) return false;
  }
  return true;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::string& folder) {
  GConfig& config = GConfig::Instance();
  // Only a package whose MD5 matched is unpacked, from the descriptor it was
  // checked through; one not checked yet (it turned up after the check) is
  // checked now.
  if (!verified_packages_.count(component.name) && !VerifyAndHoldPackage(component)) return false;
  const platform::File& package = *verified_packages_[component.name];
  // Into a folder of its own (0700), made anew in a parent no other user can
  // change, and held open while the engine writes into it.
  const auto host_folder = platform::winpath::ToHostOrInvalid(folder);
  platform::TrustedFolder parent = platform::OpenTrustedFolder(host_folder.parent_path(), true);
  // A failed attempt must not leave its error behind when a later one works.
  const int32_t saved_code = config.error_code;
  const int32_t saved_detail = config.detail_code_0;
  const std::string saved_message = config.error_message;
  platform::archive::ExtractOptions options;
  options.stop = [this] { return control_ == static_cast<int32_t>(InstallControl::Stopped); };
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    platform::archive::ArchiveResult result{platform::archive::kStartFailed, parent.problem};
    if (parent.ok()) {
      platform::UniqueFd dest =
          platform::RemakeFolderAt(parent.fd.get(), host_folder.filename().string(), 0700, &result.message);
      if (dest.valid()) result = platform::archive::ExtractFrom(package, dest.get(), options);
    }
    if (result.code == platform::archive::kStopped) {
      LOG("stopped during unpacking {}", component.name);
      config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
      break;
    }
    if (result.ok()) {
      verified_packages_.erase(component.name);  // unpacked: no need to hold it any more
      config.error_code = saved_code;
      config.detail_code_0 = saved_detail;
      config.error_message = saved_message;
      return true;
    }
    config.error_code = static_cast<int32_t>(InstErrorCode::ExtractFailed);
    config.detail_code_0 = result.code;
    config.error_message = result.message;
    LOG("extract file fail, error code: {}, error message: {}", result.code, result.message);
    // Another attempt would only fill the disk again.
    if (result.no_room) {
      LOG("no room to unpack {}, not tried again", component.name);
      break;
    }
  }
  // What a failed unpack wrote must not fill the disk; the package stays.
  if (parent.ok() && !platform::RemoveAt(parent.fd.get(), host_folder.filename().string())) {
    LOG("cannot remove {}", folder);
  }
  return false;
}

bool InstallImpl::CheckIntegrity(const data::Component& component, const std::string& folder) {
  if (component.type != static_cast<int32_t>(ComponentType::PlayHarborEmulator)) return true;
  std::vector<std::string> paths;
  for (const char* file : kMainClientKeyFiles) paths.push_back(folder + "\\" + file);
  return WaitForFileLanded(paths);
}

bool InstallImpl::ExecuteSetup(const data::Component& component, const std::string& folder) {
  GConfig& config = GConfig::Instance();
  auto stopped = [this] { return control_ == static_cast<int32_t>(InstallControl::Stopped); };
  auto cancel = [&config] {
    config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
    return false;
  };
  if (stopped()) return cancel();
  const std::string program = platform::winpath::Join(folder, "Setup.exe");
  // In a group of its own: a Ctrl-C to ours stops the run, not Setup
  // halfway; a stop ends it here, within the exit limit.
  std::unique_ptr<platform::proc::Process> setup;
  uint32_t result = ShellExecuteInOwnGroup(program, SetupCommandLine(component), "", &setup);
  if (result == platform::proc::kSuccess) {
    while (!setup->Wait(kSetupStopPoll)) {
      if (!stopped()) continue;
      LOG("stopped during setup; waiting up to {} ms for it", kSetupStopWait);
      if (setup->Wait(kSetupStopWait)) {
        LOG("stopped during setup; setup ended within the wait, code: {}; ending what is left of its process group",
            setup->ExitCode());
      } else {
        LOG("stopped during setup; setup still running after {} ms, ending its process group",
            kSetupStopWait);
      }
      // Whatever Setup started in its group ends with the stop too.
      setup->TerminateGroup();
      setup->Wait(kSetupKillWait);
      return cancel();
    }
    result = setup->ExitCode();
    if (stopped()) {
      // Setup ended as the stop came: the stop wins, and its group ends.
      LOG("stopped during setup; setup ended at the stop, code: {}; ending what is left of its process group", result);
      setup->TerminateGroup();
      return cancel();
    }
  }
  if (result == 0) return true;
  // A Setup that could not start while the run was being stopped.
  if (stopped()) return cancel();
  config.error_code = static_cast<int32_t>(InstErrorCode::SetupFailed);
  config.detail_code_0 = static_cast<int32_t>(result);
  LOG("execute setup fail, code: {}", result);
  return false;
}

bool InstallImpl::InstallComps() {
  GConfig& config = GConfig::Instance();
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    const bool engine_box = component.type == static_cast<int32_t>(ComponentType::PlayHarborBox);
    config.current_component = component.name;
    component_install_start_ = SteadyNowNs();
    ReportInstallerStage(3, true, component.type, 0);
    const std::string folder = ComponentFolderPath(component);
    NotifyInstalling(i, component.type);
    LOG("start install {}", component.name);
    if (!UnzipComponent(component, folder)) {
      if (engine_box) ReportEngineInstallFailed("extract error");
      return false;
    }
    LOG("extract file success");
    if (!CheckIntegrity(component, folder)) {
      if (engine_box) ReportEngineInstallFailed("check integrity error");
      return false;
    }
    if (!ExecuteSetup(component, folder)) {
      if (engine_box) ReportEngineInstallFailed("execute setup error");
      return false;
    }
    LOG("execute setup success");
    if (engine_box) {
      velmars_report::ParamMap params;
      FillCommonEventParams(params);
      velmars_report::Reporter::GetInstance().Report("engine_installed", params);
    }
    ReportInstallerStage(3, false, component.type, (SteadyNowNs() - component_install_start_) / 1000000);
    if (config.install_ui == 1) {
      std::error_code ec;
      std::filesystem::remove(platform::winpath::ToHostOrInvalid(ComponentPackagePath(component)), ec);
    }
    LOG("install success {}", component.name);
  }
  config.current_component.clear();
  return true;
}

bool InstallImpl::SetPostRegistry() {
  GConfig& config = GConfig::Instance();
  const int32_t client_type = config.install_config.client_type.value_or(-1);
  if (client_type == -1) {
    bool has_box = false, has_image = false;
    for (const auto& c : components_) {
      has_box |= c.type == static_cast<int32_t>(ComponentType::PlayHarborBox);
      has_image |= c.type == static_cast<int32_t>(ComponentType::Image);
    }
    SetClientType(has_box && has_image ? 0 : 1);
  } else if (GetClientType() == -1) {
    SetClientType(client_type);
  }
  MultiInst& env = MultiInst::Instance();
  env.SetExperimentId(GConfig::GetExpId());
  if (!env.SetMainVersion(config.install_config.velmars_main_version.value_or(""))) {
    config.error_code = static_cast<int32_t>(InstErrorCode::RegistryFailed);
    return false;
  }
  return true;
}

void InstallImpl::RegisterUninstall() {
  const GConfig& config = GConfig::Instance();
  uninstall_entry_engine_ = (config.ctrl_flags & 2) != 0;
  uninstall_registered_ = true;
  RegisterUninstallEntry(config.install_config.velmars_main_version.value_or(""), uninstall_entry_engine_);
}

void InstallImpl::SetAutoStartSwitch() {
  const GConfig& config = GConfig::Instance();
  const bool on = config.install_config.auto_start_market.value_or(1) != 0;
  WriteRegistryQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetSettingsRegistryKey(), "VelmarsAutoStartSwitch",
                     on ? 1 : 0);
  SetAppStoreAutoStartSwitch(on ? 1 : 0);
}
