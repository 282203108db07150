// Helpers of the installer core's tests: a front end that records the
// states it gets, and reading back the product log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "impl/install_interface.h"

namespace core_testing {

class RecordingNotify : public IInstallNotify {
 public:
  void OnInstallState(const InstallNotifyRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(record);
    }
    cv.notify_all();
  }
  void OnAppInstallState(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallNotifyRecord&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int32_t> states;
    for (const auto& r : records) states.push_back(r.state);
    return states;
  }
  // Waits until `n` records arrived; false after `limit`.
  bool WaitRecords(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return records.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstallNotifyRecord> records;
};

// Stops the product log and returns its text.
inline std::string StopAndReadLog() {
  std::string path = base::Logger::Instance().log_path();
  base::Logger::Instance().Stop();
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// How many times `what` occurs in `text`.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace core_testing
