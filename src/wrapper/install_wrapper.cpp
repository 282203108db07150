/*
 * Runs one install on its own thread and leaves through a single exit path. StartInstallThread
 * runs the install object's Main while a shared flag records whether it still runs. Exit stops the
 * install, waits briefly, then joins or abandons the thread. Resume, pause and stop commands take
 * effect one at a time, and a pause from a known caller is watched so the run stops if that
 * process goes. Stops from a command, a gone pauser or a close request all end in StopRun and then
 * Exit.
 */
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
#include "impl/user_control.h"
#include "ipc/ipc_context.h"
#include "platform/close_request.h"
#include "platform/process.h"
#include "telemetry/installer_events.h"
#include "tool/launch_market.h"
#include "tool/shell_integration.h"

namespace {

// Exit's body runs once per process, whichever front end calls first.
std::once_flag ExitOnceFlag;
// How long ExitBody waits for a finished state after Stop before it abandons the thread.
constexpr std::chrono::seconds kExitWait{3};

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

bool InstallWrapper::StartInstallThread() {
  // Copied before locking so the thread owns its own references: an abandoned run keeps the
  // install object and the running flag alive past the wrapper.
  std::shared_ptr<InstallImpl> install = install_;
  std::shared_ptr<std::atomic<bool>> running = install_running_;
  std::lock_guard<std::mutex> lock(install_thread_mutex_);
  // Exit sets exiting_ before it looks for the thread under this lock.
  if (exiting_.load() || stopped_before_start_) return false;
  // Set under the lock StopRun takes, so a stop lands either before this point (the check above
  // then returns false) or after it (the stop then goes through Exit).
  install_started_ = true;
  // Set before the thread exists so install_running() never reads false for a launched run that
  // has not yet been scheduled.
  running->store(true);
  install_thread_ = platform::Thread([install, running] {
    install->Main();
    running->store(false);
  });
  return true;
}

void InstallWrapper::TakeUserControl() { UserControl::Instance().Attach(weak_from_this()); }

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
  // The flag is shared by every wrapper: the first caller runs its own body, and each other call
  // waits for that body to finish and then returns.
  std::call_once(ExitOnceFlag, [this] { ExitBody(); });
}

void InstallWrapper::ExitBody() {
  // Set first so a StartInstallThread blocked on install_thread_mutex_ sees it and starts nothing.
  exiting_.exchange(true);
  EndPauseWatch();
  if (install_) install_->Stop();
  std::lock_guard<std::mutex> thread_lock(install_thread_mutex_);
  if (!install_thread_.joinable()) return;
  if (install_) {
    std::unique_lock<std::mutex> lock(install_->state_mutex());
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    // Waits under the install's state mutex until IsFinished or the deadline. The lock is released
    // before join so the install thread is not held on it while it ends.
    if (install_->state_cv().wait_until(lock, deadline, [&] { return install_->IsFinished(); })) {
      lock.unlock();
      LOG("install_task exit, success");
      install_thread_.join();
      return;
    }
  }
  // Reached on a timeout or with no install object. The thread is left running, an Ok or Canceled
  // code becomes ForcedExit and is reported, and any other error code is kept.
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
  if (!install_) return;
  if (!ControlIsForThisRun(ctrl)) {
    static base::LogBurst others("[user-ctrl] not for this run");
    LOG_BURST(others, "[user-ctrl] command {} from pid {} is not for this run (its app, product or code)", ctrl.code,
              ctrl.caller_pid.value_or(0));
    return;
  }
  {
    // Commands from every path take effect one at a time; each ends the
    // watch of the pause before it.
    std::lock_guard<std::mutex> order(control_order_mutex_);
    EndPauseWatch();
    // A caller may send commands as fast as it likes.
    static base::LogBurst resumes("[user-ctrl] resume");
    static base::LogBurst pauses("[user-ctrl] pause");
    // Code 0 resumes and 1 pauses; any other code leaves the locked block and stops the run.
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
  // Called outside control_order_mutex_, so the wait in Exit does not hold back other commands.
  StopRun();
}

void InstallWrapper::StopRun() {
  bool cancelled_here = false;
  {
    std::lock_guard<std::mutex> lock(install_thread_mutex_);
    GConfig& config = GConfig::Instance();
    // Only the first stop before the thread starts marks the run. A second stop finds
    // stopped_before_start_ set and only calls Exit, so Canceled is reported at most once, and
    // only over an Ok code.
    if (!install_started_ && !stopped_before_start_) {
      stopped_before_start_ = true;
      if (config.error_code == static_cast<int32_t>(InstErrorCode::Ok)) {
        config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
        cancelled_here = true;
      }
    }
  }
  if (cancelled_here) {
    LOG("stopped before the install began; the run ends with {}", GConfig::Instance().error_code);
    ReportInstallError({});
  }
  Exit();
}

void InstallWrapper::EndPauseWatch() {
  std::lock_guard<std::mutex> lock(pause_watch_mutex_);
  if (pause_watch_) pause_watch_->End();
}

void InstallWrapper::WatchPausingCaller(uint64_t pid) {
  std::lock_guard<std::mutex> lock(pause_watch_mutex_);
  if (!pause_watch_) {
    std::weak_ptr<InstallWrapper> weak = weak_from_this();
    pause_watch_ = std::make_unique<PausingCallerWatch>([weak](uint64_t gone, bool gone_before, uint64_t watch) {
      // Behind every command that came before: one the caller sent before
      // it went (a resume, a stop) is applied first.
      ipc::IpcContext::Instance().PostAfterWaiting([weak, gone, gone_before, watch] {
        // The watch number travels with the report so OnPausingCallerGone can drop it once a newer
        // command has ended or replaced that watch.
        if (auto self = weak.lock()) self->OnPausingCallerGone(gone, gone_before, watch);
      });
    });
  }
  pause_watch_->Watch(pid);
}

void InstallWrapper::OnPausingCallerGone(uint64_t pid, bool gone_before, uint64_t watch) {
  {
    std::lock_guard<std::mutex> order(control_order_mutex_);
    {
      std::lock_guard<std::mutex> lock(pause_watch_mutex_);
      if (!pause_watch_ || !pause_watch_->Current(watch)) return;
    }
    if (!install_ || install_->control() != static_cast<int32_t>(InstallControl::Paused)) return;
    EndPauseWatch();
    if (gone_before) {
      LOG("[user-ctrl] the caller {} that paused the install had already gone when the pause arrived; the "
          "install ends as its stop would end it, stop",
          pid);
    } else {
      LOG("[user-ctrl] the caller {} that paused the install has gone, stop", pid);
    }
  }
  StopRun();
}

void InstallWrapper::CreateLinks() {
  const GConfig& config = GConfig::Instance();
  // A missing setting counts as 1. A desktop value of 0 with the toggle recorded only sets the
  // mark, and once the mark is set no desktop link is created again.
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
  // With a URL, the second argument is true unless pullup_type is 1, which is also its default.
  // Without a URL, the empty string goes to the app launch or to the window activation, chosen by
  // HasTargetApp.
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
