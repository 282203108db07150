#include "wrapper/install_silent.h"

#include <thread>

#include "foundation/logger.h"
#include "global_config/g_config.h"
#include "platform/close_request.h"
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
    if (GConfig::IsProductInstalled()) {
      InstallNotifyRecord complete;
      complete.state = static_cast<int32_t>(InstallProgressState::Complete);
      OnInstallState(complete);
    } else {
      LOG("no install object");
    }
    return;
  }
  StartInstallThread();
  // A close request (SIGTERM) stops the run like a stop command; the
  // watcher holds only a weak reference and may outlive Exec.
  std::weak_ptr<InstallWrapper> weak = weak_from_this();
  std::thread([weak] {
    platform::WaitForCloseRequest();
    if (auto self = weak.lock()) {
      LOG("close request");
      self->Exit();
    }
  }).detach();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return exiting_.load(); });
  }
  Exit();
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
    exiting_.exchange(true);
  }
  done_cv_.notify_all();
}

std::shared_ptr<FrontEnd> CreateInstallerFrontEnd(bool silent) {
  if (!silent) return std::make_shared<RecordingFrontEnd>(false);
  auto front_end = std::make_shared<InstallSilent>();
  IInstallNotify::InitIpc(front_end);
  return front_end;
}
