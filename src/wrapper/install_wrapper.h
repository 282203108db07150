// The frame shared by the installer's front ends: it owns the install
// object and the thread that runs it, leaves the process once (with a
// bounded wait for the run), applies control commands from other
// processes, and makes the links and starts the store after an install.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/thread.h"
#include "boot/front_end.h"
#include "impl/install_impl.h"
#include "wrapper/pausing_caller_watch.h"

class InstallWrapper : public FrontEnd, public std::enable_shared_from_this<InstallWrapper> {
 public:
  InstallWrapper() = default;
  // The install thread must be joined or detached (Exit does it).
  ~InstallWrapper() override;

  // Builds the install object for the run's kind (Install, Reinstall;
  // nothing for kNone). The wrapper must be owned by a shared_ptr.
  void SetInstall(InstallKind kind) override;
  // Hands over an install object built elsewhere (tests, other kinds).
  void SetInstallObject(std::shared_ptr<InstallImpl> install) { install_ = std::move(install); }

  // Stops the install object and waits at most 3 s for a final state, then
  // joins the install thread, or abandons it (exit code 0 or 102 becomes
  // 103). The body runs once per process; later callers return after it.
  // Never call it on the install thread.
  virtual void Exit();

  // 0 resume, 1 pause, 2 stop; only for this run's app and SDK product.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // The desktop and start-menu links the configuration asks for.
  static void CreateLinks();
  // Starts (or tells) the store client with the URL the run calls for and
  // reports the launch.
  static void LaunchMarketAfterInstall();

  bool exiting() const { return exiting_.load(); }
  // Whether the install thread was started and has not yet returned (an
  // abandoned run may still be running after Exit).
  bool install_running() const { return install_running_->load(); }
  InstallImpl* install() const { return install_.get(); }

 protected:
  // Runs Main on the install thread; the thread shares the install object,
  // so an abandoned run keeps it alive. False (nothing started) once the
  // run is leaving: a stop came first.
  bool StartInstallThread();
  // Control commands from other processes reach this front end from now on;
  // those that came before (a stop, a pause) are applied before this
  // returns. Called once the install object is set.
  void TakeUserControl();
  // A close request (SIGTERM) leaves through Exit like a stop command; the
  // watcher thread holds only a weak reference and may outlive the run.
  void WatchCloseRequest();

  std::atomic<bool> exiting_{false};
  std::shared_ptr<InstallImpl> install_;
  // A stop may come from another thread the moment the run has started:
  // the thread object is set and read under its lock.
  std::mutex install_thread_mutex_;
  platform::Thread install_thread_;

 private:
  // Shared with the install thread, which clears it when Main returns.
  std::shared_ptr<std::atomic<bool>> install_running_ = std::make_shared<std::atomic<bool>>(false);
  // Whether the install thread was started, and whether a stop came before
  // it was; under install_thread_mutex_.
  bool install_started_ = false;
  bool stopped_before_start_ = false;

  void ExitBody();
  // Leaves through Exit for a stop; a run stopped before its install began
  // ends cancelled, as nothing else would give it that code.
  void StopRun();
  // A paused run waits for its caller's resume or stop: when the process
  // that paused it has gone, or goes while it is still paused, the run ends
  // as when that caller stops it. A later command ends the watch.
  void WatchPausingCaller(uint64_t pid);
  // Runs on the IPC layer's ordered lane, after every command received
  // before the caller was found gone.
  void OnPausingCallerGone(uint64_t pid, bool gone_before, uint64_t watch);
  void EndPauseWatch();

  // Held while a command takes effect, so that commands from the IPC lane,
  // the stop query and the pause watch never interleave.
  std::mutex control_order_mutex_;
  std::mutex pause_watch_mutex_;
  // Made with the first pause; its thread never holds the front end.
  std::unique_ptr<PausingCallerWatch> pause_watch_;
};
