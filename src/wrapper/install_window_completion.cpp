// The install window after the pipeline's completion: the hand-over to the
// store, the store's environment check and its app installation.
#include "platform/thread.h"
#include "wrapper/install_window_completion.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "foundation/process.h"
#include "global_config/g_config.h"
#include "impl/installer_ipc.h"
#include "ipc/ipc_packet.h"
#include "tool/auto_continue_install.h"
#include "tool/cancel_install.h"
#include "tool/check_environment.h"
#include "tool/client_switches.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"
#include "wrapper/install_window.h"

namespace {

// The card both OnStoreExited and OnAppInstallError switch to when the run ends without a failure
// box.
constexpr char kCompleteCard[] = "install_complete_card";
constexpr char kSdkMark[] = "pcbcc.sdk.mark";
// Takes the percent, printed with two decimals, then the item name from AppInstallItemName, which
// is empty unless the store is installing the engine.
constexpr char kDownloadingText[] = "{:.2f}% 正在下载{}，请稍候...";

// True when any bit of `bit` is set in `flags`; every caller here passes a single bit (1, 4 or 8).
bool Bit(int32_t flags, int32_t bit) { return (flags & bit) != 0; }

// The calling program's SDK hears that the install is over; the mark
// keeps that for the store.
void TellSdkInstallEnded() {
  const GConfig& config = GConfig::Instance();
  SendInstallerState("end_install", config.sdk_product);
  RegistryMark(kSdkMark).Set();
}

}  // namespace

// The store's auto-start switch is read only when the product was installed before this run;
// otherwise it keeps its default of 1, and PlanCompletion never looks at it in that case.
CompletionFacts CurrentCompletionFacts() {
  const GConfig& config = GConfig::Instance();
  CompletionFacts facts;
  facts.has_target_app = GConfig::HasTargetApp();
  facts.ctrl_flags = config.ctrl_flags;
  facts.main_version_new_enough = InstallUI::IsMainVersionNewEnough();
  facts.product_installed = GConfig::IsProductInstalled();
  facts.continue_count = config.continue_count;
  if (facts.product_installed) facts.store_auto_start_switch = GetAppStoreAutoStartSwitch();
  facts.auto_start_market = config.install_config.auto_start_market;
  return facts;
}

// Example: a target app, ctrl_flags 5 (bits 1 and 4), a new enough version, a new install,
// continue_count 0 and no auto_start_market gives kEnvironmentCheck, a saved task when 0 is below
// kContinueInstallLimit, and no Run value because the store counts as starting itself; with
// auto_start_market 0 the Run value is added too.
CompletionPlan PlanCompletion(const CompletionFacts& facts) {
  CompletionPlan plan;
  // Without a target app or bit 4, the default plan is returned: launch the store and exit, with
  // both flags false.
  if (!facts.has_target_app || !Bit(facts.ctrl_flags, 4)) return plan;
  // A version too old for the check, or bit 1 off, hands the app straight to the store and saves
  // no continue task.
  if (!facts.main_version_new_enough || !Bit(facts.ctrl_flags, 1)) {
    plan.path = CompletionPath::kStoreInstallsApp;
    return plan;
  }
  plan.path = CompletionPath::kEnvironmentCheck;
  plan.save_continue_task = facts.continue_count < kContinueInstallLimit;
  // For an installed product, the store's own switch decides (1 means it starts itself); for a new
  // install, a missing or nonzero auto_start_market means it starts itself.
  const bool store_starts_itself = facts.product_installed
                                       ? facts.store_auto_start_switch == 1
                                       : !(facts.auto_start_market && *facts.auto_start_market == 0);
  plan.add_run_value = plan.save_continue_task && !store_starts_itself;
  return plan;
}

// from_chars rejects leading spaces and a leading '+', and the end check rejects any trailing
// text. "inf" and "nan" parse but fail isfinite. Example: "0.5" gives 0.5, while "50%" and "" give
// nullopt.
std::optional<double> ParseAppProgress(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Example: progress_share 0.8 and fraction 0.5 give 0.2*0.5*100 + 80 = 90, so the bar is at 90 and
// not busy. A fraction of 1.5 is clamped to 1, giving 100 and busy, since 1 > 0.9.
AppDownloadView AppDownloadViewOf(double fraction, double progress_share, const std::string& name) {
  const double p = std::clamp(fraction, 0.0, 1.0);
  const double value = (1 - progress_share) * p * 100 + progress_share * 100;
  // The cast truncates, so 90.6 shows as bar value 90 while the text keeps 90.60.
  return {fmt::format(kDownloadingText, value, name), static_cast<int>(value), p > 0.9};
}

std::string AppInstallItemName(const InstallerAppInstallState& state) {
  if (!state.is_installing_engine) return "";
  return state.app_type == 2 || state.app_type == 3 ? "纳特小程序组件" : "虚拟化组件";
}

// Stopping and joining the held thread first keeps at most one watchdog running per owner.
void OwnedJThread::Start(platform::JThread thread) {
  Stop();
  thread_ = std::move(thread);
}

bool OwnedJThread::Stop() {
  if (!thread_.joinable()) return false;
  thread_.request_stop();
  // A thread cannot join itself, so when the owner ends on this thread, the thread is detached and
  // left to finish.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
  return true;
}

// The SDK hears of the end only when install_ui is 1, and links are made unless install_action is
// 1. Both happen before the plan is chosen, whatever path follows.
void InstallWindow::InstallComplete() {
  const GConfig& config = GConfig::Instance();
  if (config.install_ui == 1) TellSdkInstallEnded();
  if (config.install_action != 1) CreateLinks();
  const CompletionFacts facts = CurrentCompletionFacts();
  const CompletionPlan plan = PlanCompletion(facts);
  switch (plan.path) {
    case CompletionPath::kLaunchStoreAndExit:
      LaunchStoreAndExit();
      return;
    case CompletionPath::kEnvironmentCheck:
      StartEnvironmentCheck(plan);
      return;
    // The flags are set before the store starts, so OnAppInstallCtrl takes this app's states from
    // then on. The watchers post kStoreExitedMessage, which leads to OnStoreExited.
    case CompletionPath::kStoreInstallsApp: {
      // Here either the version is too old or bit 1 is off; the store still receives bit 1 as
      // envtest.
      const bool envtest = Bit(facts.ctrl_flags, 1);
      LOG("not do env check. {} {}", facts.main_version_new_enough, envtest);
      app_install_started_ = true;
      following_store_app_ = true;
      LaunchMarketInstallApp(envtest);
      store_exit_watchers_.Start(poster(), kStoreExitedMessage);
      return;
    }
  }
}

void InstallWindow::StartEnvironmentCheck(const CompletionPlan& plan) {
  const GConfig& config = GConfig::Instance();
  LOG("check env require");
  if (plan.save_continue_task) {
    LOG("is ok to auto continue install");
    ContinueInstallTaskInfo task;
    // The count grows by one per continuation, which PlanCompletion compares with
    // kContinueInstallLimit next time; the whole install configuration is kept as JSON.
    task.count = config.continue_count + 1;
    task.installer_param = nlohmann::json(config.install_config).dump();
    // The Run value only ever points at a task that is in place.
    const bool saved = SaveContinueInstallTaskInfo(task);
    if (plan.add_run_value && saved) {
      LOG("set velmars installer auto start");
      AddContinueInstallRunKey();
    } else if (plan.add_run_value) {
      LOG("continue task not saved. no auto start");
    }
  }
  // Measured before the store is launched below, so the watchdog learns whether the store was
  // already running.
  const bool store_running = StoreProcessRunning();
  std::weak_ptr<IInstallNotify> self;
  // The watchdog gets only a weak reference to this window, which stays empty when no shared_ptr
  // owns it.
  if (std::shared_ptr<InstallWrapper> owner = weak_from_this().lock()) self = owner;
  // An injected body (SetWatchdogBody) takes the place of RunEnvironmentWatchdog.
  WatchdogBody body = watchdog_body_;
  if (!body) {
    body = [](std::stop_token stop, bool running, std::weak_ptr<IInstallNotify> notify) {
      RunEnvironmentWatchdog(std::move(stop), running, std::move(notify));
    };
  }
  // Start stops and joins any earlier watchdog; the stop_token given to the lambda is the one Stop
  // requests.
  env_watchdog_.Start(platform::JThread([body = std::move(body), store_running, self](std::stop_token stop) {
    body(std::move(stop), store_running, self);
  }));
  // The store is opened on the device-check page only after the watchdog is running.
  LaunchMarketEx(BuildDeviceCheckUrl(), true);
}

void InstallWindow::OnEnvironmentCheckState(const InstallNotifyRecord& record) {
  const GConfig& config = GConfig::Instance();
  switch (static_cast<InstallProgressState>(record.state)) {
    // Every result first passes HandleCheckEnvironmentResult, so only the first counted result of
    // a run acts; later ones return here.
    case InstallProgressState::EnvCheckPassed:
      if (HandleCheckEnvironmentResult(record.state)) return;
      app_install_started_ = true;
      following_store_app_ = true;
      // Same hand-over as kStoreInstallsApp in InstallComplete, but the check has already run, so
      // envtest is false.
      LaunchMarketInstallApp(false);
      store_exit_watchers_.Start(poster(), kStoreExitedMessage);
      return;
    case InstallProgressState::EnvCheckCanceled:
      if (HandleCheckEnvironmentResult(record.state)) return;
      // An installed product gets the cancel box; a new install with bit 8 is uninstalled;
      // anything else gets neither. Exit follows in every case.
      if (GConfig::IsProductInstalled()) {
        TinyMessageBoxParams params = BoxParams("check_env_cancel_card");
        params.title = "已为你取消安装";
        params.content = "期待您再次回来";
        params.confirm_text = "完成";
        ShowTinyMessageBox(params);
      } else if (Bit(config.ctrl_flags, 8)) {
        Uninstall();
      }
      Exit();
      return;
    case InstallProgressState::EnvCheckTimeout:
    case InstallProgressState::EnvCheckFailed:
      OnCheckEnvironmentFailed(record);
      return;
    default:
      return;
  }
}

// Example: with bit 1 off every result is discarded and true is returned. With bit 1 on, the first
// result removes the continue task, marks the result handled and stops the watchdog, returning
// false; any later result is discarded.
bool InstallWindow::HandleCheckEnvironmentResult(int32_t state) {
  const GConfig& config = GConfig::Instance();
  const bool required = Bit(config.ctrl_flags, 1);
  if (!required || env_result_handled_) {
    // The store (or anyone) may send results again and again.
    static base::LogBurst burst("discarded check environment results");
    uint64_t skipped = 0;
    if (burst.Admit(__func__, &skipped)) {
      LOG("[check env] result {} is_already_handled {} is_required_check_env {}", state, env_result_handled_,
          required);
      LOG("discard check environment result{}", base::LogBurst::SkippedText(skipped));
    }
    return true;
  }
  LOG("[check env] result {} is_already_handled {} is_required_check_env {}", state, env_result_handled_, required);
  // The continue task is removed as soon as the store answers, so no later logon resumes this run.
  RemoveContinueInstallTask(config.from_source, config.continue_count, 0);
  env_result_handled_ = true;
  // Stop joins, so the UI thread waits here until the watchdog body returns after the stop
  // request.
  if (env_watchdog_.Stop()) LOG("check environ thread stoped");
  return false;
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallNotifyRecord& record) {
  if (HandleCheckEnvironmentResult(record.state)) return;
  TinyMessageBoxParams params = BoxParams("check_env_failed_card");
  // The record's message, when present, becomes the box title in place of the default text.
  params.title = record.message.value_or("环境检测不支持");
  params.content = "当前设备无法运行软件，期待您再次回来";
  params.confirm_text = "取消安装";
  ShowTinyMessageBox(params);
  // Unlike a cancel, the failure box is shown whether or not the product was installed before this
  // run.
  if (!GConfig::IsProductInstalled() && Bit(GConfig::Instance().ctrl_flags, 8)) {
    LOG("this time is new install. check env user canceled. do uninstall");
    Uninstall();
  }
  Exit();
}

void InstallWindow::OnStoreExited() { SwitchCard(current_card_, kCompleteCard, false); }

void InstallWindow::OnAppInstallCtrl(const InstallerAppInstallState& state) {
  const GConfig& config = GConfig::Instance();
  const std::optional<std::string>& app_id = config.install_config.app_id;
  // A store that follows the same app, or another installer's window, sends
  // such states too: only those of this run's app, once this run has
  // handed it to the store, are this run's.
  if (!app_id || state.app_id != *app_id) {
    // The flag keeps this log to one line per window.
    if (!foreign_app_state_logged_) LOG("app states of other apps are ignored");
    foreign_app_state_logged_ = true;
    return;
  }
  if (!following_store_app_) {
    if (!early_app_state_logged_) {
      LOG("app state {} ignored: the store does not install this run's app (yet); later ones are not logged",
          ipc::ShortForLog(state.state));
    }
    early_app_state_logged_ = true;
    return;
  }
  const std::string name = AppInstallItemName(state);
  const std::string& s = state.state;
  // A progress text that does not parse is logged through the limiter and leaves the label and bar
  // unchanged.
  if (s == "app_downloading") {
    app_install_started_ = true;
    std::optional<double> fraction = ParseAppProgress(state.progress);
    if (!fraction) {
      static base::LogBurst burst("app download progress ignored");
      LOG_BURST(burst, "app download progress ignored: {}", ipc::ShortForLog(state.progress));
      return;
    }
    const AppDownloadView view = AppDownloadViewOf(*fraction, progress_share_, name);
    // Busy only above nine tenths of the download, per AppDownloadViewOf.
    SetBusy(view.busy);
    if (installing_precent_label_) installing_precent_label_->SetText(view.text);
    if (installing_progress_) installing_progress_->SetValue(view.value);
  } else if (s == "app_download_complete") {
    SetBusy(true);
    if (installing_precent_label_) {
      // App type 1 gets its own start-up text; other types show the download text at 100.00%.
      installing_precent_label_->SetText(config.install_config.app_type == 1
                                             ? std::string("正在启动虚拟化组件，请稍候...")
                                             : fmt::format(kDownloadingText, 100.0, name));
    }
    app_install_started_ = true;
    // In an SDK run (install_ui 1), the engine named "NTApp" counts as the install's end here: the
    // bar is filled, the SDK is told and links are made.
    if (config.install_ui == 1 && state.engine_name == "NTApp") {
      if (installing_progress_) installing_progress_->SetValue(100);
      TellSdkInstallEnded();
      CreateLinks();
    }
  } else if (s == "app_download_error" || s == "app_install_error") {
    OnAppInstallError(state);
  } else if (s == "app_install_start" || s == "app_installing") {
    SetBusy(true);
    app_install_started_ = true;
    static base::LogBurst burst("app install state, set progress max");
    LOG_BURST(burst, "app install state: {}, set progress max", s);
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format("正在{}{}，请稍候...", action_verb_, name));
    if (installing_progress_) installing_progress_->SetValue(100);
  } else if (s == "app_install_complete") {
    SetBusy(false);
    app_install_started_ = false;
    following_store_app_ = false;
    LOG("app install complete");
    LaunchStoreAndExit();
  } else if (s == "app_download_pause" || s == "app_download_removed" || s == "velmars_store_exit") {
    // Pause, removal or the store's exit only end the run once the app install has started; before
    // that, they are logged through the limiter and dropped.
    if (!app_install_started_) {
      static base::LogBurst burst("not start install yet. ignore app ctrl msg");
      LOG_BURST(burst, "not start install yet. ignore app ctrl msg state {}", s);
      return;
    }
    SetBusy(false);
    app_install_started_ = false;
    following_store_app_ = false;
    LOG("error happended. close. {}", s);
    RequestClose();
  }
}

// Without bit 8, a failure ends on the complete card with no box and no uninstall.
void InstallWindow::OnAppInstallError(const InstallerAppInstallState& state) {
  SetBusy(false);
  LOG("app install error. state: {}", state.state);
  app_install_started_ = false;
  following_store_app_ = false;
  if (!Bit(GConfig::Instance().ctrl_flags, 8)) {
    SwitchCard(current_card_, kCompleteCard, false);
    return;
  }
  TinyMessageBoxParams params = BoxParams("install_app_failed_card");
  params.title = fmt::format("{}安装失败", window_title());
  // An error code missing from the state shows as 0.
  params.content = fmt::format("请重新安装，错误码{}", state.app_error_code.value_or(0));
  params.confirm_text = "取消安装";
  ShowTinyMessageBox(params);
  // A product that was there before the run is the user's: it stays.
  if (UninstallsOnLeave()) Uninstall();
  Exit();
}
