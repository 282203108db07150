// The front end of an installation without a window: it runs the install
// thread, waits until the run ends (or a stop arrives), leaves through Exit
// and makes the links.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent() = default;

  void OnInstallState(const InstallNotifyRecord& record) override { OnInstallCtrl(record); }
  void OnAppInstallState(const InstallerAppInstallState& state) override { OnAppInstallCtrl(state); }
  void OnInstallCtrl(const InstallNotifyRecord& record) override;
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}

  // Returns when the process is to leave.
  void Exec() override;
  // Also wakes Exec, so a stop that arrives over IPC never leaves it
  // waiting for a run that does not end.
  void Exit() override;

 private:
  void SignalDone();

  std::mutex mutex_;
  std::condition_variable done_cv_;
};
