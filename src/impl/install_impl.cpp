/*
 * Holds the shared side of an install run: path helpers for component packages and folders, the
 * clocks behind the run's timings, and the notifications that move the run from Start through
 * InstallStart, Installing and Installed to Complete, Error or Canceled. Each notification updates
 * state_, the store task status and the analytics, and then hands a record to the front end
 * through the weak notify_ pointer. The terminal notifications go through SetTerminalState, which
 * wakes anyone waiting on state_cv_. BadExit is the common failure path: it cleans up the
 * registry, stamps the duration and picks the cancel or error notification.
 */
#include "impl/install_impl.h"

#include <thread>

#include <fmt/format.h>

#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "global_config/install_record.h"
#include "impl/store_status.h"
#include "platform/winpath.h"
#include "telemetry/installer_events.h"
#include "toast/system_toast.h"
#include "tool/uninstall_entry.h"

namespace {

// 100-ns ticks of the system clock, the unit of the run's start and duration.
int64_t SystemNowTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  // One second is 10,000,000 ticks, so the difference of two readings converts straight into the
  // duration unit stored in the configuration.
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every event carries the common parameters, filled fresh on each call.
void ReportCommonEvent(const std::string& name) {
  velmars_report::ParamMap params;
  FillCommonEventParams(params);
  velmars_report::Reporter::GetInstance().Report(name, params);
}

// Only the state field is set, and the rest of the record keeps its defaults. NotifyInstalling
// alone builds a fuller record.
InstallNotifyRecord StateRecord(InstallProgressState state) {
  InstallNotifyRecord record;
  record.state = static_cast<int32_t>(state);
  return record;
}

// Status-only updates send zero and empty progress strings. Only "Installing" passes an index and
// a count.
void SyncStatus(const std::string& status) { SyncStoreTaskStateFromConfig(status, 0, "", ""); }

}  // namespace

// Only exact "." and ".." are refused. For example "..x" passes, while "a/b" and "C:" fail.
bool IsPlainComponentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

// For a component named "core", this yields <download_directory>\core.7z.
std::string ComponentPackagePath(const data::Component& component) {
  return platform::winpath::Join(GConfig::Instance().download_directory, component.name + ".7z");
}

std::string ComponentFolderPath(const data::Component& component) {
  return platform::winpath::Join(platform::winpath::Join(GConfig::Instance().default_data_directory, "Component"),
                                 component.name);
}

// When MultiInst is not initialized, unzip_dll_path_ stays empty.
InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify) : notify_(std::move(notify)) {
  MultiInst& env = MultiInst::Instance();
  if (env.initialized()) {
    unzip_dll_path_ = platform::winpath::Join(env.GetTempDirectory(TempDirectory::InstallResources), "7za.dll");
  }
}

InstallImpl::~InstallImpl() = default;

void InstallImpl::SetComplete() {
  // The promise takes one value; a second call is absorbed here instead of
  // surfacing the library's "already satisfied" error to the caller.
  std::lock_guard<std::mutex> lock(completion_mutex_);
  if (completion_set_) {
    LOG("completion already set");
    return;
  }
  completion_set_ = true;
  completion_.set_value(1);
}

bool InstallImpl::IsFinished() const { return IsFinishedState(state_.load()); }

// Uses the monotonic clock, so stage timings are not skewed when the wall clock changes.
int64_t InstallImpl::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An injected sleeper replaces the real wait, so tests finish without delay.
void InstallImpl::Sleep(std::chrono::milliseconds d) const {
  if (sleeper_) {
    sleeper_(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void InstallImpl::Deliver(const InstallNotifyRecord& record) const { DeliverInstallState(notify_, record); }

// The state is written under state_mutex_ before notify_all. A waiter that checks the state under
// the same lock therefore cannot miss the change.
void InstallImpl::SetTerminalState(InstallProgressState state) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = static_cast<int32_t>(state);
  }
  state_cv_.notify_all();
}

// The registry cleanup runs only when IsProductInstalledNotFully returns false. The notification
// is sent last, so it sees the cleaned state.
int32_t InstallImpl::BadExit(std::string_view message) {
  LOG("{}", message);
  GConfig& config = GConfig::Instance();
  if (!GConfig::IsProductInstalledNotFully()) {
    // Nothing this run registered may outlast it, so the product never looks
    // installed after a failed first install.
    if (uninstall_registered_ && !RemoveUninstallEntry(uninstall_entry_engine_)) LOG("uninstall entry not removed");
    // The reports of the way out ask for the client's version: derived from
    // this program, it would be saved into the key just removed.
    MultiInst::Instance().StopSavingDerivedVersion();
    const std::string key = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
    // A Setup that ran may have left files: its record outlives the key.
    if (!key.empty() && !DeleteProductKeysKeepingRecord(key)) LOG("product keys not removed");
  }
  // The duration reuses the start time stamped in NotifyStart. For example, 12 s after the start
  // this gives 120,000,000 ticks.
  config.install_duration = SystemNowTicks() - config.install_start_time;
  // Only the Canceled code takes the cancel path; every other code reports an error.
  if (config.error_code == static_cast<int32_t>(InstErrorCode::Canceled)) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return config.error_code;
}

void InstallImpl::NotifyStart() {
  LOG("NotifyStart");
  // NotifyStart must run first, because NotifyComplete and BadExit subtract install_start_time.
  state_ = static_cast<int32_t>(InstallProgressState::Start);
  GConfig& config = GConfig::Instance();
  config.install_start_time = SystemNowTicks();
  if (config.show_install_tips) {
    ShowToast(fmt::format("{}开始下载", "科文掌玩云舟"),
              fmt::format("{}将为您在电脑上启动手机软件，请稍候", "科文掌玩云舟"));
  }
  Deliver(StateRecord(InstallProgressState::Start));
}

void InstallImpl::NotifyInstallStart() {
  LOG("NotifyInstallStart");
  // NotifyInstallEnd divides the elapsed nanoseconds by 1,000,000. For example, 2,500,000,000 ns
  // is reported as 2500 ms.
  install_stage_start_ = SteadyNowNs();
  state_ = static_cast<int32_t>(InstallProgressState::InstallStart);
  SyncStatus("BeginInstall");
  ReportCommonEvent("installer_install_start");
  Deliver(StateRecord(InstallProgressState::InstallStart));
}

void InstallImpl::NotifyInstalling(uint64_t index, int32_t component_type) {
  LOG("NotifyInstalling");
  state_ = static_cast<int32_t>(InstallProgressState::Installing);
  const uint64_t count = components_.size();
  // The count is the whole component list's size, so index runs against that total.
  SyncStoreTaskStateFromConfig("Installing", 0, std::to_string(index), std::to_string(count));
  if (component_type == static_cast<int32_t>(ComponentType::PlayHarborBox)) ReportCommonEvent("engine_install");
  Deliver(MakeInstallingRecord(index, count, component_type));
}

void InstallImpl::NotifyInstallEnd() {
  LOG("NotifyInstallEnd");
  state_ = static_cast<int32_t>(InstallProgressState::Installed);
  SyncStatus("Installed");
  ReportInstallComplete((SteadyNowNs() - install_stage_start_) / 1000000);
  Deliver(StateRecord(InstallProgressState::Installed));
}

void InstallImpl::NotifyComplete() {
  LOG("NotifyComplete");
  GConfig& config = GConfig::Instance();
  config.install_duration = SystemNowTicks() - config.install_start_time;
  SetTerminalState(InstallProgressState::Complete);
  Deliver(StateRecord(InstallProgressState::Complete));
}

void InstallImpl::NotifyError() {
  LOG("NotifyError");
  // The stage is read before SetTerminalState overwrites it. A state below InstallStart reports
  // "error", any later one reports "InstallError".
  const int32_t at = state_;
  SyncStatus(at < static_cast<int32_t>(InstallProgressState::InstallStart) ? "error" : "InstallError");
  ReportStageFailed(at);
  SetTerminalState(InstallProgressState::Error);
  Deliver(StateRecord(InstallProgressState::Error));
}

void InstallImpl::NotifyCancel() {
  LOG("NotifyCancel");
  // A cancel always reports "removed", whatever stage the run had reached.
  SyncStatus("removed");
  ReportStageCanceled(state_);
  SetTerminalState(InstallProgressState::Canceled);
  Deliver(StateRecord(InstallProgressState::Canceled));
}
