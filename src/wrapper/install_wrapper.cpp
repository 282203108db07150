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
#include "ipc/ipc_context.h"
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
  EndPauseWatch();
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
  if (ctrl.code < 0 || ctrl.code > 2) return;
  {
    // Commands from every path take effect one at a time; each ends the
    // watch of the pause before it.
    std::lock_guard<std::mutex> order(control_order_mutex_);
    EndPauseWatch();
    // A caller may send commands as fast as it likes.
    static base::LogBurst resumes("[user-ctrl] resume");
    static base::LogBurst pauses("[user-ctrl] pause");
    if (ctrl.code == 0) {
      install_->Resume();
      LOG_BURST(resumes, "[user-ctrl] resume");
      return;
    }
    if (ctrl.code == 1) {
      install_->Pause();
      LOG_BURST(pauses, "[user-ctrl] pause");
      // Watched only once it is in force: a watch that looked first could
      // miss it.
      if (ctrl.caller_pid && install_->control() == static_cast<int32_t>(InstallControl::Paused)) {
        WatchPausingCaller(*ctrl.caller_pid);
      }
      return;
    }
  }
  LOG("[user-ctrl] stop");
  Exit();
}

void InstallWrapper::EndPauseWatch() {
  std::lock_guard<std::mutex> lock(pause_watch_mutex_);
  if (pause_watch_ended_) pause_watch_ended_->store(true);
  pause_watch_ended_.reset();
}

void InstallWrapper::WatchPausingCaller(uint64_t pid) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(pause_watch_mutex_);
    pause_watch_ended_ = ended;
  }
  // Detached and holding only a weak reference, as the close-request
  // watcher: it never keeps the front end alive.
  std::weak_ptr<InstallWrapper> weak = weak_from_this();
  platform::Thread([weak, ended, pid] {
    std::unique_ptr<platform::proc::Process> caller = platform::proc::Process::Open(static_cast<pid_t>(pid));
    const bool gone_before = !caller;
    while (!ended->load() && caller && !caller->Wait(kCallerPollMs)) {
    }
    if (ended->load()) return;
    // Behind every command that came before: one the caller sent before it
    // went (a resume, a stop) is applied first.
    ipc::IpcContext::Instance().PostAfterWaiting([weak, ended, pid, gone_before] {
      if (auto self = weak.lock()) self->OnPausingCallerGone(pid, gone_before, ended);
    });
  }).detach();
}

void InstallWrapper::OnPausingCallerGone(uint64_t pid, bool gone_before,
                                         const std::shared_ptr<std::atomic<bool>>& ended) {
  {
    std::lock_guard<std::mutex> order(control_order_mutex_);
    if (ended->load() || !install_ || install_->control() != static_cast<int32_t>(InstallControl::Paused)) return;
    EndPauseWatch();
    if (gone_before) {
      LOG("[user-ctrl] the caller {} that paused the install had already gone when the pause arrived; the "
          "install ends as its stop would end it, stop",
          pid);
    } else {
      LOG("[user-ctrl] the caller {} that paused the install has gone, stop", pid);
    }
  }
  Exit();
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
