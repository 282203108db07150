/*
 * OnInstallState and OnInstallCtrl both append to one mutex-guarded list, and states() returns a
 * copy, so a test can read the records while another thread still adds to them.
 */
#include "support/recording_front_end.h"

#include "platform/close_request.h"

namespace testing_support {

void RecordingFrontEnd::Exec() {
  if (silent_) return;
  platform::WaitForCloseRequest();
}

void RecordingFrontEnd::OnInstallState(const InstallNotifyRecord& record) { OnInstallCtrl(record); }

void RecordingFrontEnd::OnInstallCtrl(const InstallNotifyRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.push_back(record);
}

std::vector<InstallNotifyRecord> RecordingFrontEnd::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

}  // namespace testing_support
