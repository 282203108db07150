/*
 * Builds the install-state records a front end receives and hands them over. Every percent is
 * worked out and clamped here, so each record carries a finite value from 0 to 100.
 * DeliverInstallState reaches a front end only while a strong reference to it can still be taken.
 */
#include "impl/install_interface.h"

#include <cmath>

bool IsFinishedState(int32_t state) {
  return state == static_cast<int32_t>(InstallProgressState::Complete) ||
         state == static_cast<int32_t>(InstallProgressState::Error) ||
         state == static_cast<int32_t>(InstallProgressState::Canceled);
}

namespace {
double ClampPercent(double percent) {
  // NaN, infinities and negatives all give 0; for example 130 gives 100, and 42.5 stays as it is.
  if (!std::isfinite(percent) || percent < 0) return 0;
  return percent > 100 ? 100 : percent;
}
}  // namespace

double ProgressPercent(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  // The division is done in double: for example, 3 done of 4 gives 75.
  return ClampPercent(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

InstallNotifyRecord MakeInstallingRecord(uint64_t index, uint64_t count, int32_t component_type) {
  InstallNotifyRecord record;
  record.state = static_cast<int32_t>(InstallProgressState::Installing);
  record.component_type = component_type;
  // index is zero-based, so with 4 components the first reports 25 and the last reports 100.
  record.percent = ProgressPercent(index + 1, count);
  record.count = count;
  return record;
}

InstallNotifyRecord MakeDownloadingRecord(int32_t component_type, double percent) {
  InstallNotifyRecord record;
  record.state = static_cast<int32_t>(InstallProgressState::Downloading);
  record.component_type = component_type;
  record.percent = ClampPercent(percent);
  return record;
}

bool DeliverInstallState(const std::weak_ptr<IInstallNotify>& notify, const InstallNotifyRecord& record) {
  std::shared_ptr<IInstallNotify> target = notify.lock();
  if (!target) return false;
  target->OnInstallState(record);
  return true;
}
