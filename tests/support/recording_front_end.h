// A front end that records the states it is given instead of showing them:
// the silent one returns from Exec at once, the window one runs until the
// program is asked to close.
#pragma once

#include <mutex>
#include <vector>

#include "boot/front_end.h"

namespace testing_support {

class RecordingFrontEnd : public FrontEnd {
 public:
  explicit RecordingFrontEnd(bool silent) : silent_(silent) {}
  void SetInstall(InstallKind kind) override { install_ = kind; }
  void Exec() override;
  void OnInstallState(const InstallNotifyRecord& record) override;
  void OnAppInstallState(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallNotifyRecord& record) override;
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  std::vector<InstallNotifyRecord> states() const;
  InstallKind install() const { return install_; }
  bool silent() const { return silent_; }

 private:
  bool silent_;
  InstallKind install_ = InstallKind::kNone;
  mutable std::mutex mutex_;
  std::vector<InstallNotifyRecord> states_;
};

}  // namespace testing_support
