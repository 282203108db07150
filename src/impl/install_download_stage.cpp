// The download stage of a fresh install: the component list, the packages
// already in place, segmented downloads with retries and stall handling,
// the single-request fallback and the MD5 check, with throttled progress.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/hash.h"
#include "foundation/logger.h"
#include "foundation/strings.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "impl/install.h"
#include "impl/store_status.h"
#include "ipc/client_type.h"
#include "ipc/ipc_querier.h"
#include "network/client_update_fetcher.h"
#include "network/transfer_safety.h"
#include "network/winhttp_client.h"
#include "platform/curl_transport.h"
#include "platform/file_io.h"
#include "platform/folder_trust.h"
#include "platform/request_budget.h"
#include "platform/settings.h"
#include "platform/volume_info.h"
#include "platform/winpath.h"
#include "telemetry/installer_events.h"

namespace {

constexpr int kDownloadAttempts = 15;
constexpr std::chrono::milliseconds kRetryPause{2000};
constexpr std::chrono::milliseconds kStallResumePause{1000};
constexpr std::chrono::milliseconds kProbeTimeout{30000};
// A wait for another process, not a pause of ours: not scaled.
constexpr uint64_t kStopQueryTimeoutMs = 5000;
constexpr int64_t kProgressIntervalMs = 500;
constexpr int kStallThreshold = 30;
// A package slice slower than this over the duration (scaled) fails, so a
// trickling server ends in a failed download instead of a hang.
constexpr int32_t kPackageMinSpeed = 1024;
constexpr int32_t kPackageMinSpeedSeconds = 30;
constexpr int kStallResumes = 3;
// The requests of one package (its tries, their file-information requests
// and slices, every redirect hop, the probe and the fallback) that may bring
// nothing; a request that delivered its part is given back, so a sound
// download is not held to it, whatever its size. 240 is the 15 tries at 16
// each: room for the retries a flaky mirror needs (a failing try asks the
// file information twice and each slice up to three times) and for a
// redirect or two per request, while a server that fails every request,
// each through a chain of 10 redirects, gets a few hundred requests instead
// of 15 tries times the slices (which follow the cores) times 11.
constexpr int64_t kPackageRequestBudget = kDownloadAttempts * 16;

bool PathExists(const std::string& path, bool* query_failed = nullptr) {
  std::error_code ec;
  bool exists = std::filesystem::exists(platform::winpath::ToHostOrInvalid(path), ec);
  if (query_failed) *query_failed = static_cast<bool>(ec);
  return exists && !ec;
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ReportCommonEvent(const std::string& name) {
  velmars_report::ParamMap params;
  FillCommonEventParams(params);
  velmars_report::Reporter::GetInstance().Report(name, params);
}

// A stored list is usable only with the main client in it, the one
// component every run installs.
bool HasMainComponent(const data::ClientUpdateInfo& info) {
  for (const auto& c : info.components) {
    if (c.type == static_cast<int32_t>(ComponentType::PlayHarborEmulator)) return true;
  }
  return false;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string SizeText(uint64_t size) {
  // A -1 in the list arrives as 2^64 - 1: both forms are shown.
  if (size > static_cast<uint64_t>(INT64_MAX)) return fmt::format("{} ({})", size, static_cast<int64_t>(size));
  return std::to_string(size);
}

void RecordRefusedComponent(const data::Component& component) {
  GConfig& config = GConfig::Instance();
  config.error_code = static_cast<int32_t>(InstErrorCode::DownloadFailed);
  config.error_message = component.url;
  config.error_message_1 = SizeText(component.size);
}

// The list's size is the most a package may have, and the one cap of its
// downloads: a size the downloader cannot hold to (0, negative, past its
// signed 64 bits) refuses the component before anything is downloaded.
bool RefuseUnusableSize(const data::Component& component) {
  if (component.size > 0 && component.size <= static_cast<uint64_t>(INT64_MAX)) return false;
  LOG("component {} refused: size {} is not a usable package size", component.name, SizeText(component.size));
  RecordRefusedComponent(component);
  return true;
}

// A package that cannot fit the free space of its folder is refused before
// its download. The bytes an earlier run left of it count as room: the
// segmented download writes over them, and the fallback removes them before
// it writes. A partial file that is a link counts for nothing: it is not
// written through.
bool RefuseWithoutRoom(const data::Component& component, const std::filesystem::path& folder,
                       const std::string& package_path) {
  const std::optional<platform::SpaceInfo> space = platform::QuerySpace(folder);
  if (!space) return false;  // unknown: the download finds out
  uint64_t stored = 0;
  if (auto partial = platform::winpath::ToHost(package_path + ".ranger")) stored = platform::AllocatedBytes(*partial);
  const uint64_t needed = component.size - std::min(stored, component.size);
  if (needed <= space->available) return false;
  LOG("component {} refused: size {} is larger than the {} bytes free in {}", component.name,
      SizeText(component.size), space->available, folder.string());
  RecordRefusedComponent(component);
  return true;
}

std::string SystemErrorText(int error) { return std::system_category().message(error); }

// HEAD of the URL after a failed file-information request: the transfer
// code and the HTTP status, for the error record. Its requests are the
// package's.
std::pair<int, long> ProbeUrl(const std::string& url, platform::RequestBudget* requests) {
  CURL* curl = curl_easy_init();
  if (!curl) return {CURLE_FAILED_INIT, 0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Certificate and host checks stay on, http and https only, and no
  // redirect turns an https URL into plain http.
  platform::ApplyCurlTransport(curl, url);
  platform::AttachRequestBudget(curl, requests);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, platform::ScaledDuration(kProbeTimeout).count())));
  CURLcode code = curl_easy_perform(curl);
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  curl_easy_cleanup(curl);
  return {static_cast<int>(code), http};
}

bool LogIfBudgetSpent(const data::Component& component, const platform::RequestBudget& requests) {
  if (!requests.spent()) return false;
  LOG("download {}: {} requests brought nothing, the package's request budget is spent ({} requests sent); no "
      "more attempts",
      component.url, kPackageRequestBudget, requests.sent());
  return true;
}

}  // namespace

void Install::FilterComponents(std::vector<data::Component>& components, std::pair<int32_t, int32_t> types) {
  const auto [client_type, engine_type] = types;
  std::vector<data::Component> kept;
  for (auto& c : components) {
    bool keep = false;
    switch (static_cast<ComponentType>(c.type)) {
      case ComponentType::PlayHarborEmulator:
        keep = true;
        break;
      case ComponentType::PlayHarborBox:
      case ComponentType::Image:
        keep = engine_type == 1;
        break;
      case ComponentType::QelvoRuntime:
        keep = engine_type == 2 || client_type == 4;
        break;
      default:
        break;
    }
    if (keep) kept.push_back(std::move(c));
  }
  components = std::move(kept);
}

void Install::NotifyRequestStart() {
  state_ = static_cast<int32_t>(InstallProgressState::Request);
  SyncStoreTaskStateFromConfig("INIT", 0, "", "");
  request_start_ = SteadyNowNs();
  ReportCommonEvent("installer_request_start");
}

void Install::NotifyDownloadEnd() {
  state_ = static_cast<int32_t>(InstallProgressState::Downloaded);
  SyncStoreTaskStateFromConfig("complete", 0, "", "");
  ReportDownloadComplete((SteadyNowNs() - request_start_) / 1000000);
}

int32_t Install::DownloadStage() {
  GConfig& config = GConfig::Instance();
  NotifyRequestStart();
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  ReportCommonEvent("installer_download_start");
  LOG("request compinfo success");
  if (config.install_action == 0 && !config.sdk_product.empty()) {
    ipc::QueryStopDownload payload;
    payload.channel_id = config.install_config.channel_id.value_or(0);
    auto answer = ipc::IpcQuerier::Query(ipc::ClientType::ZwyzInstallerDownloader, ipc::kQueryStopDownload, payload,
                                         kStopQueryTimeoutMs, true);
    answer.wait();
  }
  if (CheckComponentCache() || Download()) {
    LOG("download success");
    NotifyDownloadEnd();
    return 0;
  }
  return BadExit("download fail");
}

std::optional<data::ClientUpdateInfo> Install::FetchClientUpdateInfo() {
  GConfig& config = GConfig::Instance();
  const uint64_t channel = config.install_config.channel_id.value_or(0);
  std::optional<data::ClientUpdateInfo> info;
  if (!config.sdk_product.empty()) info = oem_table_.GetClientUpdateInfo(channel);
  if (info && !HasMainComponent(*info)) {
    LOG("stored component list has no main component; asking the gateway");
    info.reset();
  }
  if (!info) {
    network::UpdateErrorRecord errors{config.error_code, config.detail_code_0, config.detail_code_1,
                                      config.detail_code_2, config.detail_code_3};
    network::ClientUpdateRetry retry;
    retry.stop_requested = [this] { return control_ == static_cast<int32_t>(InstallControl::Stopped); };
    info = network::RequestClientUpdateInfo(channel, errors, retry);
    config.error_code = errors.error_code;
    config.detail_code_0 = errors.detail_code_0;
    config.detail_code_1 = errors.detail_code_1;
    config.detail_code_2 = errors.detail_code_2;
    config.detail_code_3 = errors.detail_code_3;
    if (!info && control_ == static_cast<int32_t>(InstallControl::Stopped)) {
      config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
    }
  }
  if (!config.sdk_product.empty() && info) oem_table_.SetClientUpdateInfo(channel, *info);
  return info;
}

bool Install::RequestCompInfo() {
  if (!components_.empty()) return true;
  GConfig& config = GConfig::Instance();
  std::optional<data::ClientUpdateInfo> info;
  if (state_ == static_cast<int32_t>(InstallProgressState::Request)) {
    info = FetchClientUpdateInfo();
  } else if (state_ == static_cast<int32_t>(InstallProgressState::InstallStart) && !config.sdk_product.empty()) {
    info = oem_table_.GetClientUpdateInfo(config.install_config.channel_id.value_or(0));
    // Refused as the gateway's reply would be: a list that installs no main
    // client must not end as a finished install.
    if (info && !HasMainComponent(*info)) {
      LOG("stored component list has no main component");
      config.error_code = static_cast<int32_t>(InstErrorCode::UpdateInfoInvalid);
      return false;
    }
    if (info) from_oem_table_ = true;
  }
  if (!info) {
    // Without a list the run must not count as a success.
    if (config.error_code == 0) config.error_code = static_cast<int32_t>(InstErrorCode::UpdateInfoInvalid);
    return false;
  }
  // Names become file and folder names: only one plain path element each.
  for (const auto& c : info->components) {
    if (!IsPlainComponentName(c.name)) {
      LOG("invalid component name: {}", c.name);
      config.error_code = static_cast<int32_t>(InstErrorCode::UpdateInfoInvalid);
      from_oem_table_ = false;
      return false;
    }
  }
  config.install_config.velmars_main_version = info->version;
  {
    std::lock_guard<std::mutex> lock(config.exp_id_mutex);
    config.exp_id = info->exp_id.value_or("Empty");
  }
  std::vector<data::Component> list = info->components;
  if (!config.full_install) {
    FilterComponents(list, {config.install_config.client_type.value_or(-1), config.engine_type});
  }
  uint64_t total = 0;
  for (const auto& c : list) total += c.size;
  components_ = std::move(list);
  total_size_ = total;
  return true;
}

bool Install::CheckComponentCache() {
  bool all = true;
  for (const auto& component : components_) {
    const std::string path = ComponentPackagePath(component);
    if (!PathExists(path)) {
      all = false;
      continue;
    }
    // Hashed through the descriptor that the install stage unpacks from.
    std::string problem;
    bool folder_trusted = false;
    std::shared_ptr<platform::File> file = OpenPackage(component, &problem, &folder_trusted);
    std::string md5 = file ? FileMd5Hex(*file) : "null";
    if (file && EqualsNoCase(md5, component.md5)) {
      LOG("{} already download md5 {}", component.name + ".7z", md5);
      verified_packages_[component.name] = std::move(file);
      continue;
    }
    if (!file) LOG("package not trusted, {}", problem);
    // Removed by path only where no other user can redirect the path.
    if (folder_trusted) {
      std::error_code ec;
      std::filesystem::remove(platform::winpath::ToHostOrInvalid(path), ec);
    }
    all = false;
  }
  return all;
}

ranger::Ranger* Install::EnsureDownloader() {
  std::lock_guard<std::mutex> lock(downloader_mutex_);
  if (!downloader_) downloader_ = std::make_unique<ranger::Ranger>();
  if (downloader_->state() == 0) {
    unsigned n = std::thread::hardware_concurrency();
    if (n <= 100) downloader_->set_thread_num(n < 1 ? 1 : static_cast<int32_t>(n));
    ranger::Options& options = downloader_->options();
    // The MD5 is computed while the package arrives, not read back after.
    options.hash_type = 0;
    options.keep_digest = true;
    options.min_speed = kPackageMinSpeed;
    options.min_speed_duration = kPackageMinSpeedSeconds;
  }
  return downloader_.get();
}

bool Install::Download() {
  GConfig& config = GConfig::Instance();
  for (const auto& component : components_) {
    if (RefuseUnusableSize(component)) return false;
  }
  // Packages are written, checked and unpacked only in a folder that no other
  // user can change: made here (0700) when missing, refused otherwise.
  const auto folder = platform::winpath::ToHost(config.download_directory);
  platform::TrustedFolder trusted =
      folder ? platform::OpenTrustedFolder(*folder, true)
             : platform::TrustedFolder{{}, config.download_directory + " cannot be mapped"};
  if (!trusted.ok()) {
    LOG("download directory {} cannot be used: {}", config.download_directory, trusted.problem);
    config.error_code = static_cast<int32_t>(InstErrorCode::DownloadFailed);
    config.error_message = trusted.problem;
    return false;
  }
  EnsureDownloader();
  for (const auto& component : components_) {
    component_download_start_ = SteadyNowNs();
    ReportInstallerStage(1, true, component.type, 0);
    LOG("start download {}", component.name);
    config.current_component = component.name;
    const std::string path = ComponentPackagePath(component);
    if (PathExists(path)) {
      NotifyDownloading(100, component.size, component.type);
      downloaded_size_ += component.size;
      continue;
    }
    if (RefuseWithoutRoom(component, *folder, path)) return false;
    package_requests_.reset();
    if (!DoDownload(path, component)) return false;
    if (!DownloadedPackageMatches(component, path)) return false;
    HoldVerifiedPackage(component);
    downloaded_size_ += component.size;
    ReportInstallerStage(1, false, component.type, (SteadyNowNs() - component_download_start_) / 1000000);
    LOG("download success {}", component.name);
  }
  const std::string total = std::to_string(total_size_);
  SyncStoreTaskStateFromConfig("active", 100, total, total);
  config.current_component.clear();
  return true;
}

bool Install::DownloadedPackageMatches(const data::Component& component, const std::string& path) {
  if (package_resumed_ && !package_digest_.empty() && !EqualsNoCase(package_digest_, component.md5)) {
    // Stored bytes of another version of the file: one fresh download.
    LOG("resumed download md5 {} differs from {}, downloading {} again", package_digest_, component.md5,
        component.name);
    RemovePackageFiles(path);
    if (!DoDownload(path, component)) return false;
  }
  return PackageMatchesMd5(component, path, package_digest_);
}

std::shared_ptr<platform::RequestBudget> Install::PackageRequests() {
  if (!package_requests_) package_requests_ = std::make_shared<platform::RequestBudget>(kPackageRequestBudget);
  return package_requests_;
}

bool Install::DoDownload(const std::string& package_path, const data::Component& component) {
  GConfig& config = GConfig::Instance();
  const std::shared_ptr<platform::RequestBudget> requests = PackageRequests();
  package_digest_.clear();
  package_resumed_ = false;
  // A pause is waited out and a stop read before each attempt only: once a
  // package has arrived it is kept, and the stop ends the run at the next
  // component's download.
  const ranger::Result result = DownloadWithRetry(package_path, component);
  if (result == ranger::CANCELED) {
    config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
    return false;
  }
  if (result != ranger::SUCCESSED) {
    config.error_code = static_cast<int32_t>(InstErrorCode::DownloadFailed);
    config.detail_code_0 = result;
    int system_error = 0;
    {
      std::lock_guard<std::mutex> lock(downloader_mutex_);
      if (downloader_) system_error = downloader_->last_system_error();
    }
    LOG("curl download error, code: {} url: {} ({}, {})", static_cast<int>(result), component.url,
        ranger::ResultName(result), system_error != 0 ? SystemErrorText(system_error) : "no system error");
    // Neither the probe nor the fallback asks once the budget is spent.
    if (LogIfBudgetSpent(component, *requests)) return false;
    if (result == ranger::FETCH_FILE_INFO_FAILED) {
      auto [curl_code, http_code] = ProbeUrl(component.url, requests.get());
      config.error_message = component.url;
      config.error_message_1 = std::to_string(curl_code);
      config.error_message_2 = std::to_string(http_code);
    }
    // The fallback does not resume: the segmented download's partial file
    // goes before it writes, so the room that the check counted for those
    // bytes is there for this copy, not taken twice.
    RemovePackageFiles(package_path);
    const uint64_t size = component.size;
    const int32_t type = component.type;
    // No more than the list announced, here too.
    network::HttpResponse response = network::WinHttpDownload(
        component.url, package_path, [this, size, type](double percent) { NotifyDownloading(percent, size, type); },
        std::nullopt, network::DownloadLimits{size, network::BulkTransferLimits(), requests.get()});
    if (response.http_code > 399 || response.error_code != 0) {
      LogIfBudgetSpent(component, *requests);
      config.detail_code_1 = static_cast<int32_t>(response.error_code);
      config.detail_code_2 = static_cast<int32_t>(response.http_code);
      LOG("winhttp download error, httpcode {}, errorcode {} ({})",
          response.http_code != 0 ? std::to_string(response.http_code) : "none, no response arrived",
          response.error_code, response.error_text.empty() ? "no transfer error" : response.error_text);
      return false;
    }
    config.error_code = 0;
    config.detail_code_0 = 0;
    package_digest_.clear();
    package_resumed_ = false;
  }
  return WaitForFileLanded({package_path});
}

ranger::Result Install::DownloadWithRetry(const std::string& package_path, const data::Component& component) {
  // Shared with the callbacks, which run on the downloader's threads and
  // must not reach into this frame once it has returned.
  struct CallShared {
    std::atomic<double> progress_nudge{0.0};
    std::atomic<bool> restart{false};
  };
  auto shared = std::make_shared<CallShared>();
  ranger::Result last = ranger::UNKNOWN_ERROR;
  // An unmappable path goes as it is: the downloader refuses it.
  const std::optional<std::filesystem::path> host = platform::winpath::ToHost(package_path);
  const std::string host_path = host ? host->string() : package_path;
  const uint64_t size = component.size;
  const int32_t type = component.type;
  const std::shared_ptr<platform::RequestBudget> requests = PackageRequests();
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    // A pause that came between attempts holds the next one too.
    if (WaitWhilePaused()) return ranger::CANCELED;
    ranger::Ranger* ranger = EnsureDownloader();
    std::shared_future<ranger::Result> run;
    {
      std::lock_guard<std::mutex> lock(downloader_mutex_);
      // The gateway's size is the most the package may have.
      ranger->options().size_limit = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
      ranger->options().request_budget = requests;
      run = ranger->start(
          component.url, host_path, [](ranger::Result) {},
          [this, ranger, shared, size, type](int64_t total, int64_t done) {
            int32_t st = ranger->state();
            if (st == 1 && HoldPause(ranger)) st = 2;
            if (st == 1) {
              // A total not known yet shows as no progress.
              double percent = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
              double value = shared->progress_nudge.load() + percent;
              if (value > 98) value = percent;
              NotifyDownloading(value, size, type);
            } else if (st == 2 && paused_by_user_.exchange(false)) {
              SyncStoreTaskStateFromConfig("paused", 0, "", "");
            }
          },
          [this, shared](int64_t speed) {
            if (SpeedBasedRetryStrategy(speed, shared->progress_nudge)) shared->restart = true;
          });
      current_run_ = run;
      // A stop that came between the control check and this start.
      if (control_ == static_cast<int32_t>(InstallControl::Stopped)) ranger->stop();
    }
    last = run.get();
    LOG("download {} times, result {}\n", attempt, static_cast<int>(last));
    const bool restarted = shared->restart.exchange(false);
    if (last == ranger::SUCCESSED) {
      std::lock_guard<std::mutex> lock(downloader_mutex_);
      package_digest_ = ranger->last_digest();
      package_resumed_ = ranger->last_run_resumed();
      return last;
    }
    if (last == ranger::CANCELED && !restarted) return last;
    bool looped = false;
    {
      std::lock_guard<std::mutex> lock(downloader_mutex_);
      ranger->stop();
      looped = ranger->last_run_redirect_loop();
    }
    // Each attempt would only loop again: the server is not asked more.
    if (looped) {
      LOG("download {}: the server redirects without end (more than {} redirects a request), no more attempts",
          component.url, platform::kMaxRedirects);
      return last;
    }
    if (requests->spent()) return last;
    if (WaitUnlessStopped(platform::ScaledDuration(kRetryPause))) return ranger::CANCELED;
    if (attempt == kDownloadAttempts && last == ranger::CANCELED) {
      // Retries used up by stalls: a failed download, not a user's cancel.
      return ranger::SLICE_DOWNLOAD_FAILED;
    }
  }
  return last;
}

bool Install::HoldPause(ranger::Ranger* ranger) {
  // Under the lock that Resume also takes to resume: a resume cannot slip
  // between the look at the control value and the pause.
  std::lock_guard<std::mutex> lock(downloader_mutex_);
  if (control_ != static_cast<int32_t>(InstallControl::Paused) || ranger->state() != 1) return false;
  ranger->pause();
  if (ranger->state() != 2) return false;
  // The store hears of this pause as of any other.
  paused_by_user_ = true;
  return true;
}

bool Install::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(control_mutex_);
  if (control_ == static_cast<int32_t>(InstallControl::Paused)) {
    // No download runs to report it: the store is told here.
    lock.unlock();
    SyncStoreTaskStateFromConfig("paused", 0, "", "");
    lock.lock();
  }
  control_cv_.wait(lock, [&] { return control_ != static_cast<int32_t>(InstallControl::Paused); });
  return control_ == static_cast<int32_t>(InstallControl::Stopped);
}

bool Install::SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& progress_nudge) {
  // A download paused by the user shows no speed; it is no stall, and only
  // a resume or a stop ends the pause.
  if (control_ == static_cast<int32_t>(InstallControl::Paused)) return false;
  bool answer = false;
  const uint64_t now_speed = speed < 0 ? 0 : static_cast<uint64_t>(speed);
  if (now_speed == 0 && last_speed_ == 0) {
    ++zero_speed_count_;
    if (zero_speed_count_ % 5 == 0) {
      double expected = progress_nudge.load();
      while (!progress_nudge.compare_exchange_weak(expected, expected + 1.0)) {
      }
    }
    if (zero_speed_count_ <= kStallThreshold) {
      last_speed_ = now_speed;
      return false;
    }
    ++resume_count_;
    ranger::Ranger* ranger = nullptr;
    {
      std::lock_guard<std::mutex> lock(downloader_mutex_);
      ranger = downloader_.get();
    }
    if (resume_count_ > kStallResumes) {
      LOG("restart ranger");
      if (ranger) ranger->stop();
      resume_count_ = 0;
      answer = true;
    } else {
      LOG("resume ranger {} times", resume_count_);
      if (ranger) ranger->pause();
      Sleep(platform::ScaledDuration(kStallResumePause));
      if (ranger) ranger->resume();
    }
  }
  zero_speed_count_ = 0;
  last_speed_ = now_speed;
  return answer;
}

void Install::NotifyDownloading(double percent, uint64_t size, int32_t type) {
  state_ = static_cast<int32_t>(InstallProgressState::Downloading);
  {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    const int64_t now = SystemNowMs();
    if (last_notify_ms_ == 0) {
      last_notify_ms_ = now;
      return;
    }
    if (now - last_notify_ms_ < kProgressIntervalMs) return;
    last_notify_ms_ = now;
  }
  const double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(downloaded_size_.load());
  const double overall = ProgressPercent(static_cast<uint64_t>(done < 0 ? 0 : done), total_size_);
  SyncStoreTaskStateFromConfig("active", static_cast<float>(overall),
                               std::to_string(static_cast<uint64_t>(done < 0 ? 0 : done)),
                               std::to_string(total_size_));
  Deliver(MakeDownloadingRecord(type, overall));
}
