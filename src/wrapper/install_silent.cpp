/*
 * Windowless front end. Exec reports "start", starts the install thread and the close watcher,
 * blocks on done_cv_ until exiting_ is set, then calls Exit and makes the links. SignalDone is
 * reached on completion, on error or cancel, and from Exit, so any of these releases Exec.
 */
#include "wrapper/install_silent.h"

#include <thread>

#include "foundation/logger.h"
#include "global_config/g_config.h"
#include "telemetry/installer_events.h"

namespace {

void ReportCommonAction(const std::string& state) {
  velmars_report::ParamMap params;
  FillCommonEventParams(params);
  params["state"] = state;
  velmars_report::Reporter::GetInstance().Report("common_action", params);
}

}  // namespace

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (!install_) {
    // Without an install object, an installed product is reported as complete through the normal
    // state path, which also sets exiting_.
    if (GConfig::IsProductInstalled()) {
      InstallNotifyRecord complete;
      complete.state = static_cast<int32_t>(InstallProgressState::Complete);
      OnInstallState(complete);
    } else {
      LOG("no install object");
    }
    return;
  }
  // A stop or pause that came before the install existed applies now; after
  // a stop nothing starts.
  TakeUserControl();
  StartInstallThread();
  WatchCloseRequest();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // exiting_ is checked under mutex_, so a SignalDone that comes just before the wait is not
    // missed.
    done_cv_.wait(lock, [&] { return exiting_.load(); });
  }
  Exit();
  // install_action 1 skips the links.
  if (GConfig::Instance().install_action != 1) CreateLinks();
}

void InstallSilent::Exit() {
  InstallWrapper::Exit();
  SignalDone();
}

void InstallSilent::OnInstallCtrl(const InstallNotifyRecord& record) {
  switch (record.state) {
    case static_cast<int32_t>(InstallProgressState::Complete):
      ReportCommonAction("complete");
      // A missing pullup_type counts as 1 and launches the store; only an explicit 0 skips it.
      if (GConfig::Instance().install_config.pullup_type.value_or(1) != 0) LaunchMarketAfterInstall();
      SignalDone();
      break;
    case static_cast<int32_t>(InstallProgressState::Error):
    case static_cast<int32_t>(InstallProgressState::Canceled):
      ReportInstallError({});
      SignalDone();
      break;
    default:
      break;
  }
}

void InstallSilent::SignalDone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the flag under the mutex means the waiter either sees true before it sleeps or is
    // already waiting when notified.
    exiting_.exchange(true);
  }
  done_cv_.notify_all();
}
