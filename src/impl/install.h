// A fresh install: the product is not installed yet. Main runs the
// download stage (component list, packages with retries, stall handling and
// fallback, MD5 checks) and the install stage by the configuration's
// install action.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/data/client_update_info.h"
#include "downloader/ranger.h"
#include "impl/install_impl.h"
#include "platform/request_budget.h"
#include "tool/local_tables.h"

// "VelmarsInstaller.exe_is_installing", held while Main runs.
std::string IsInstallingMutexName();

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  int32_t Main() override;
  // Sets the control value to stopped, wakes a paused download and stops
  // the running one; returns once that run has ended. A stop is final:
  // Pause and Resume leave it in force.
  void Stop() override;
  void Pause() override;
  void Resume() override;

  // Stages; 0 or the result of BadExit.
  int32_t DownloadStage();
  int32_t InstallStage();

  // Fills the component list (gateway, or OTable.db for an SDK product);
  // false without a usable list. A list holding a name that is not one
  // plain path element is refused (error 6).
  bool RequestCompInfo();
  std::optional<data::ClientUpdateInfo> FetchClientUpdateInfo();
  // Keeps the components the run's client type and engine type ask for.
  static void FilterComponents(std::vector<data::Component>& components, std::pair<int32_t, int32_t> types);
  bool CheckComponentCache();
  bool Download();
  bool DoDownload(const std::string& package_path, const data::Component& component);
  // The MD5 decision for a package DoDownload just brought: by the digest
  // computed while it arrived; a resumed download that does not match gets
  // one fresh download first.
  bool DownloadedPackageMatches(const data::Component& component, const std::string& path);
  ranger::Result DownloadWithRetry(const std::string& package_path, const data::Component& component);
  std::shared_ptr<platform::RequestBudget> PackageRequests();
  // One speed report of the downloader's speed thread; true when the
  // download was just stopped so that it restarts.
  bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& progress_nudge);
  void NotifyDownloading(double percent, uint64_t size, int32_t type);
  void NotifyRequestStart();
  void NotifyDownloadEnd();

  uint64_t total_size() const { return total_size_; }
  uint64_t downloaded_size() const { return downloaded_size_; }
  bool from_oem_table() const { return from_oem_table_; }

 private:
  // Waits `d` unless a stop arrives first; true when stopped.
  bool WaitUnlessStopped(std::chrono::milliseconds d);
  // Waits while the control value says paused (telling the store it is
  // paused); true when it ends stopped.
  bool WaitWhilePaused();
  // Pauses the running download when the control value says paused (a
  // pause that came before the run could take it); true when it did, and
  // the store is then told as for Pause.
  bool HoldPause(ranger::Ranger* ranger);
  ranger::Ranger* EnsureDownloader();

  uint64_t total_size_ = 0;
  std::atomic<uint64_t> downloaded_size_{0};
  bool from_oem_table_ = false;
  std::atomic<bool> paused_by_user_{false};
  oem::OemTable oem_table_;
  std::unique_ptr<ranger::Ranger> downloader_;
  std::mutex downloader_mutex_;
  std::optional<std::shared_future<ranger::Result>> current_run_;
  // Of the last DoDownload: the package's MD5 computed by the downloader
  // (empty after the single-request fallback), and whether it resumed.
  std::string package_digest_;
  bool package_resumed_ = false;
  // The requests of the package being downloaded, over all its tries;
  // made by its first download (PackageRequests), dropped by Download
  // before the next package.
  std::shared_ptr<platform::RequestBudget> package_requests_;
  // Stall counters, for the life of the run (the speed thread only).
  int32_t zero_speed_count_ = 0;
  int32_t resume_count_ = 0;
  uint64_t last_speed_ = 0;
  // Throttle of NotifyDownloading (0 until the first report).
  std::mutex notify_mutex_;
  int64_t last_notify_ms_ = 0;
};
