#include "impl/install.h"

#include <curl/curl.h>

#include "foundation/logger.h"
#include "foundation/process.h"
#include "global_config/g_config.h"
#include "global_config/install_record.h"
#include "platform/settings.h"
#include "tool/oem_counter.h"

namespace {

// Releases the is-installing mutex on every way out of Main.
class IsInstallingMutex {
 public:
  IsInstallingMutex() { CreateNamedMutex(IsInstallingMutexName(), true); }
  ~IsInstallingMutex() { ReleaseNamedMutex(IsInstallingMutexName(), true); }
  IsInstallingMutex(const IsInstallingMutex&) = delete;
  IsInstallingMutex& operator=(const IsInstallingMutex&) = delete;
};

constexpr int kClearRecordTries = 3;
constexpr std::chrono::milliseconds kClearRecordPause{500};

}  // namespace

std::string IsInstallingMutexName() { return fmt::format("{}_{}", "VelmarsInstaller.exe", "is_installing"); }

Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  // libcurl counts its global initialisations; each Install holds one.
  curl_global_init(CURL_GLOBAL_ALL);
}

Install::~Install() {
  downloader_.reset();
  curl_global_cleanup();
}

int32_t Install::Main() {
  IsInstallingMutex is_installing;
  NotifyStart();
  switch (GConfig::Instance().install_action) {
    case 0: {
      if (int32_t code = DownloadStage(); code != 0) return code;
      if (int32_t code = InstallStage(); code != 0) return code;
      break;
    }
    case 1: {
      if (int32_t code = DownloadStage(); code != 0) return code;
      break;
    }
    case 2: {
      if (int32_t code = InstallStage(); code != 0) return code;
      break;
    }
    default:
      break;
  }
  NotifyComplete();
  return 0;
}

void Install::Stop() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    control_ = static_cast<int32_t>(InstallControl::Stopped);
  }
  control_cv_.notify_all();
  std::optional<std::shared_future<ranger::Result>> run;
  {
    std::lock_guard<std::mutex> lock(downloader_mutex_);
    if (downloader_ && current_run_ &&
        current_run_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      downloader_->stop();
      run = current_run_;
    }
  }
  if (run) run->wait();
}

void Install::Pause() {
  // The downloader's lock first, as HoldPause takes it: the control value
  // and the downloader move together, and a stop already in force stays.
  std::lock_guard<std::mutex> downloader_lock(downloader_mutex_);
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (control_ == static_cast<int32_t>(InstallControl::Stopped)) return;
    control_ = static_cast<int32_t>(InstallControl::Paused);
  }
  if (downloader_ && downloader_->state() == 1) {
    downloader_->pause();
    paused_by_user_ = true;
  }
}

void Install::Resume() {
  std::lock_guard<std::mutex> downloader_lock(downloader_mutex_);
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (control_ == static_cast<int32_t>(InstallControl::Stopped)) return;
    control_ = static_cast<int32_t>(InstallControl::Running);
  }
  control_cv_.notify_all();
  if (downloader_ && downloader_->state() == 2) downloader_->resume();
}

bool Install::WaitUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(control_mutex_);
  return control_cv_.wait_for(lock, d, [&] { return control_ == static_cast<int32_t>(InstallControl::Stopped); });
}

int32_t Install::InstallStage() {
  GConfig& config = GConfig::Instance();
  NotifyInstallStart();
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  // Packages of an install-only run were left by another process: each is
  // checked against the list before anything is unpacked or run.
  if (config.install_action == 2 && !VerifyPackages()) return BadExit("package md5 check fail");
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  LOG("set pre registery success");
  // Before any Setup starts: a Setup that outlives this run leaves files
  // the next run must not take for a finished install.
  if (!MarkInstallInProgress()) {
    config.error_code = static_cast<int32_t>(InstErrorCode::RegistryFailed);
    return BadExit("set install record fail");
  }
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  LOG("install comps success");
  if (!SetPostRegistry()) return BadExit("set post registery fail");
  LOG("set post registery success");
  RegisterUninstall();
  SetAutoStartSwitch();
  // A record left behind would have the next run take this working install
  // for an unfinished one and remove its keys on an early failure: when it
  // cannot be cleared, the install is not counted as done.
  if (!RetryN(ClearInstallInProgress, kClearRecordTries,
              static_cast<int>(platform::ScaledDuration(kClearRecordPause).count()))) {
    config.error_code = static_cast<int32_t>(InstErrorCode::RegistryFailed);
    return BadExit("clear install record fail");
  }
  if (from_oem_table_) oem_table_.Remove(oem::ClientUpdateInfoKey(config.install_config.channel_id.value_or(0)));
  AddOemCounter("bcc");
  NotifyInstallEnd();
  return 0;
}
