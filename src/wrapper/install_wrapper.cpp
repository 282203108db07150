#include "platform/thread.h"
#include "wrapper/install_wrapper.h"

#include <chrono>
#include <mutex>
#include <string>

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "foundation/process.h"
#include "global_config/g_config.h"
#include "impl/install.h"
#include "impl/reinstall.h"
#include "platform/close_request.h"
#include "platform/process.h"
#include "telemetry/installer_events.h"
#include "tool/launch_market.h"
#include "tool/shell_integration.h"

namespace {

// Exit's body runs once per process, whichever front end calls first.
std::once_flag ExitOnceFlag;
constexpr std::chrono::seconds kExitWait{3};
// How often a pausing caller is looked at: a process's end wakes the wait
// at once; the period bounds how late a later command ends the watch.
constexpr uint32_t kCallerPollMs = 200;

}  // namespace

InstallWrapper::~InstallWrapper() {
  // Exit leaves the thread joined or detached; a wrapper dropped without
  // it must not end the process.
  if (install_thread_.joinable()) install_thread_.detach();
}

void InstallWrapper::SetInstall(InstallKind kind) {
  if (kind == InstallKind::kInstall) {
    install_ = std::make_shared<Install>(weak_from_this());
  } else if (kind == InstallKind::kReinstall) {
    install_ = std::make_shared<Reinstall>(weak_from_this());
  }
}

void InstallWrapper::StartInstallThread() {
  std::shared_ptr<InstallImpl> install = install_;
  std::shared_ptr<std::atomic<bool>> running = install_running_;
  running->store(true);
  std::lock_guard<std::mutex> lock(install_thread_mutex_);
  install_thread_ = platform::Thread([install, running] {
    install->Main();
    running->store(false);
  });
}

void InstallWrapper::WatchCloseRequest() {
  std::weak_ptr<InstallWrapper> weak = weak_from_this();
  platform::Thread([weak] {
    platform::WaitForCloseRequest();
    if (auto self = weak.lock()) {
      LOG("close request");
      self->Exit();
    }
  }).detach();
}

void InstallWrapper::Exit() {
  std::call_once(ExitOnceFlag, [this] { ExitBody(); });
}

void InstallWrapper::ExitBody() {
  exiting_.exchange(true);
  {
    std::lock_guard<std::mutex> lock(pause_watch_mutex_);
    if (pause_watch_ended_) pause_watch_ended_->store(true);
  }
  if (install_) install_->Stop();
  std::lock_guard<std::mutex> thread_lock(install_thread_mutex_);
  if (!install_thread_.joinable()) return;
  if (install_) {
    std::unique_lock<std::mutex> lock(install_->state_mutex());
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    if (install_->state_cv().wait_until(lock, deadline, [&] { return install_->IsFinished(); })) {
      lock.unlock();
      LOG("install_task exit, success");
      install_thread_.join();
      return;
    }
  }
  GConfig& config = GConfig::Instance();
  LOG("install_task exit, error_code: {}", config.error_code);
  if (config.error_code == static_cast<int32_t>(InstErrorCode::Ok) ||
      config.error_code == static_cast<int32_t>(InstErrorCode::Canceled)) {
    config.error_code = static_cast<int32_t>(InstErrorCode::ForcedExit);
    ReportInstallError({});
  }
  install_thread_.detach();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const GConfig& config = GConfig::Instance();
  if (!install_) return;
  if (ctrl.app_id.value_or("") != config.install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != config.sdk_product) return;
  if (ctrl.code >= 0 && ctrl.code <= 2) WatchPausingCaller(ctrl.code == 1 ? ctrl.caller_pid : std::nullopt);
  // A caller may send commands as fast as it likes.
  static base::LogBurst resumes("[user-ctrl] resume");
  static base::LogBurst pauses("[user-ctrl] pause");
  switch (ctrl.code) {
    case 0:
      install_->Resume();
      LOG_BURST(resumes, "[user-ctrl] resume");
      break;
    case 1:
      install_->Pause();
      LOG_BURST(pauses, "[user-ctrl] pause");
      break;
    case 2:
      Exit();
      LOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::WatchPausingCaller(std::optional<uint64_t> pid) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(pause_watch_mutex_);
    if (pause_watch_ended_) pause_watch_ended_->store(true);
    pause_watch_ended_ = ended;
  }
  if (!pid) return;
  // Detached and holding only a weak reference, as the close-request
  // watcher: it never keeps the front end alive.
  std::weak_ptr<InstallWrapper> weak = weak_from_this();
  platform::Thread([weak, ended, pid = *pid] {
    std::unique_ptr<platform::proc::Process> caller = platform::proc::Process::Open(static_cast<pid_t>(pid));
    while (!ended->load() && caller && !caller->Wait(kCallerPollMs)) {
    }
    if (ended->load()) return;
    auto self = weak.lock();
    const bool paused =
        self && self->install_ && self->install_->control() == static_cast<int32_t>(InstallControl::Paused);
    if (!paused) return;
    LOG("[user-ctrl] the caller {} that paused the install has gone, stop", pid);
    self->Exit();
  }).detach();
}

void InstallWrapper::CreateLinks() {
  const GConfig& config = GConfig::Instance();
  const uint32_t desktop = config.install_config.create_desktop_link.value_or(1);
  RegistryMark mark(kDesktopLinkMark);
  if (config.desktop_link_toggled && desktop == 0) {
    mark.Set();
  } else if (!mark.IsSet() && desktop == 1) {
    CreateDesktopLinkOnce();
  }
  if (config.install_config.create_start_menu_link.value_or(1) == 1) {
    MakeLauncherLink(CreateStartMenuLink, kStartMenuLinkKind);
  }
}

void InstallWrapper::LaunchMarketAfterInstall() {
  const GConfig& config = GConfig::Instance();
  std::string url = config.install_config.client_pseudo_protocol.value_or("");
  bool result = false;
  if (!url.empty()) {
    result = LaunchMarketEx(url, config.install_config.pullup_type.value_or(1) != 1);
  } else if (GConfig::HasTargetApp()) {
    result = LaunchMarketWithApp(url);
  } else {
    result = LaunchMarketActivateWindow(url);
  }
  ReportLaunchStore(result, url);
}
