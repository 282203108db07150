/*
 * Builds the installer's global configuration. Init takes the install JSON from a continued task
 * or from the block appended to the own file, merges the from-source option into it and converts
 * it. It then fetches app information on a detached thread while listing fixed disks to choose the
 * default directories. The fetch shares only an AppInfoFetch object through a shared_ptr, guarded
 * by its mutex and signalled through its condition variable. The fetcher and the continued-task
 * store are process-wide hooks, copied under their own mutexes and called outside them, and the
 * product-installed checks are computed once and cached.
 */
#include "global_config/g_config.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "foundation/bounded_json.h"
#include "foundation/json_number.h"
#include "foundation/logger.h"
#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "global_config/appended_block.h"
#include "global_config/install_record.h"
#include "platform/close_request.h"
#include "platform/settings.h"
#include "platform/winpath.h"

namespace {

// How long start-up waits for the app information before it goes on with
// the default size (scaled by timing_scale).
constexpr std::chrono::milliseconds kAppInfoWait{10000};
// How often that wait looks for a close request.
constexpr std::chrono::milliseconds kCloseCheckStep{100};

// Built on first use, so a setter called before any other use still finds a constructed object.
std::mutex& FetcherMutex() {
  static std::mutex m;
  return m;
}
GConfig::AppInfoFetcher& Fetcher() {
  static GConfig::AppInfoFetcher f;
  return f;
}

std::mutex& TaskStoreMutex() {
  static std::mutex m;
  return m;
}
GConfig::ContinuedTaskStore& TaskStore() {
  static GConfig::ContinuedTaskStore store;
  return store;
}

// A member of the wrong kind is left out on its own, with a line; the
// document's other members stand.
void RefuseMistypedInstallMembers(nlohmann::json& doc, const char* where) {
  for (const RefusedMember& member : RefuseMistypedMembers(doc)) {
    LOG("{}: member {} refused, {}", where, member.key, member.reason);
  }
}

}  // namespace

GConfig& GConfig::Instance() {
  // Kept alive for detached threads that may still read it at exit.
  static GConfig* config = new GConfig();
  return *config;
}

GConfig::GConfig() { RegisterInstallerOptions(cmd_parser); }

void GConfig::SetCommandLine(const std::vector<std::string>& argv) { cmd_parser.Parse(argv); }

void GConfig::SetAppInfoFetcher(AppInfoFetcher fetcher) {
  std::lock_guard<std::mutex> lock(FetcherMutex());
  Fetcher() = std::move(fetcher);
}

void GConfig::SetContinuedTaskStore(ContinuedTaskStore store) {
  std::lock_guard<std::mutex> lock(TaskStoreMutex());
  TaskStore() = std::move(store);
}

bool GConfig::Init() {
  // Order matters here: the fetch inside InitDefaultDirectory reads install_config.app_id and
  // InitRid reads the pseudo-protocol, so both run after InitInstallConfig. Its false result does
  // not stop Init.
  InitInstallConfig();
  InitDefaultDirectory();
  ParseCmd();
  InitRid();

  std::string file_version = product::FileVersion();
  LOG("install version: {} real {}", install_config.version.value_or(""), file_version);
  install_config.version = file_version;

  std::string override_version =
      ReadRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Corvane\\Velmars", "override_install_version", "1.0.0.0");
  if (override_version != "1.0.0.0") {
    LOG("override installer version {}", override_version);
    install_config.version = override_version;
  }

  if (!IsProductInstalled()) {
    uint64_t channel_id = install_config.channel_id.value_or(0);
    LOG("set channel id: {}", channel_id);
    std::optional<uint32_t> supply = product::SupplyId();
    // The supply id wins when present. Otherwise the channel id is cut to 32 bits, so 0x100000005
    // is written as 5.
    uint32_t written = supply ? *supply : static_cast<uint32_t>(channel_id);
    WriteRegistryQword(HKEY_LOCAL_MACHINE, product::BaseRegistryKey(), "ChannelId", written);
    WriteRegistryString(HKEY_LOCAL_MACHINE, product::BaseRegistryKey(), "InstallSource", install_json);
  }
  return true;
}

void GConfig::ReadInstallConfig() {
  std::string path = own_file_path.empty() ? product::ExePath() : own_file_path;
  // On any read failure install_json keeps its earlier text, and ApplyInstallJson then parses that
  // text.
  if (std::optional<std::string> text = ReadAppendedInstallConfig(platform::winpath::ToHostOrInvalid(path).string())) {
    install_json = *text;
    from_source = install_json;
  }
}

bool GConfig::InitInstallConfig() {
  if (cmd_parser.Exist("auto-continue-install")) {
    app_id_from_source = true;
    ContinuedTaskStore store;
    {
      std::lock_guard<std::mutex> lock(TaskStoreMutex());
      // The store is copied under its lock and called outside it, so a callback may call
      // SetContinuedTaskStore without deadlocking on the non-recursive mutex.
      store = TaskStore();
    }
    std::optional<ContinuedTask> task = store.read ? store.read() : std::nullopt;
    if (!task || (task->count != 1 && task->count != 2)) {
      LOG("auto continue install but not find task info. abort!!");
      if (store.report_missing) {
        store.report_missing(task ? task->installer_param : std::string(), task ? task->count : 0);
      }
      // Returning here skips ApplyInstallJson, so install_config stays as it was.
      return false;
    }
    install_json = task->installer_param;
    from_source = install_json;
    continue_count = task->count;
    // At this point from_source still holds the task's raw installer_param, not merged JSON.
    if (store.remove) store.remove(from_source, task->count);
  } else {
    ReadInstallConfig();
  }
  ApplyInstallJson(cmd_parser.GetText("from-source").value_or(""), cmd_parser.Exist("from-source"));
  return true;
}

void GConfig::ApplyInstallJson(const std::string& from_source_option, bool has_from_source) {
  using nlohmann::json;
  LOG("install source: {}", install_json);
  json doc;
  try {
    doc = ParseBoundedJson(install_json, kMaxJsonDepth, kMaxInstallJsonBytes);
  } catch (const std::exception& e) {
    LOG("parse install json failed: {} raw: {}", e.what(), install_json);
    // A failed parse leaves a null document, which update turns into an object, so the from-source
    // JSON can still supply every member.
    doc = nullptr;
  }
  RefuseMistypedInstallMembers(doc, "install json");

  if (has_from_source) {
    LOG("from source cmd: {}", from_source_option);
    try {
      json extra = ParseBoundedJson(from_source_option, kMaxJsonDepth, kMaxInstallJsonBytes);
      // Refused before the merge, so that the block's value of the key stands.
      RefuseMistypedInstallMembers(extra, "from source");
      if (extra.is_object() && extra.contains("app_id")) app_id_from_source = true;
      // With merge_objects set, nested objects merge key by key: {"a":{"x":1}} updated with
      // {"a":{"y":2}} gives {"a":{"x":1,"y":2}}. An extra that is not an object makes update
      // throw, and the catch logs it.
      doc.update(extra, true);
    } catch (const std::exception&) {
      LOG("merge install json failed. raw: {}", from_source_option);
    }
  }

  bool converted = false;
  try {
    // Converting into a local keeps install_config unchanged when from_json throws. In that case
    // converted stays false, which also skips the blanking below.
    InstallConfig config;
    from_json(doc, config);
    install_config = config;
    // The stored text becomes the dump of the merged document, not the original input.
    install_json = doc.dump();
    from_source = install_json;
    converted = true;
  } catch (const std::exception&) {
    LOG("json to struct error");
  }
  LOG("install source after merge: {}", install_json);

  if (install_config.carousel_image_url) {
    for (const std::string& url : *install_config.carousel_image_url) carousel_images->emplace_back(false, url, "");
  }

  // The caller's URL stays out of the stored source. Only the member's value is blanked, so the
  // text stays JSON and every other member stays as it was.
  if (converted && doc.is_object() && !install_config.client_pseudo_protocol.value_or("").empty()) {
    doc["client_pseudo_protocol"] = "";
    install_json = doc.dump();
    from_source = install_json;
  }

  if ((!install_config.velmars_main_version || *install_config.velmars_main_version == "1.0.0.0") &&
      IsProductInstalled()) {
    install_config.velmars_main_version = product::MainVersion();
  }
  ctrl_flags = static_cast<int32_t>(install_config.ctrl_code.value_or(0));
}

void GConfig::InitRid() {
  const std::string protocol = install_config.client_pseudo_protocol.value_or("");
  // Without a pseudo-protocol, rid keeps its earlier value. With one that lacks a "rid" pair, rid
  // becomes empty.
  if (protocol.empty()) return;
  UrlParts parts = SplitUrl(protocol);
  auto it = parts.pairs.find("rid");
  rid = it == parts.pairs.end() ? std::string() : it->second;
}

bool GConfig::IsProductInstalled() {
  // Computed on the first call and cached for the process. An earlier install that did not finish
  // makes the product count as not installed.
  static const bool installed = [] {
    if (InstallInProgress()) {
      LOG("the last install did not finish; installing whole");
      return false;
    }
    return product::IsInstalled();
  }();
  return installed;
}

std::string GetStoreUiDllPath() {
  return platform::winpath::Join(product::MainClientVersionDirectory(), "store_ui_dll.dll");
}

bool GConfig::IsProductFullyInstalled() {
  static const bool fully = [] {
    if (!IsProductInstalled()) return false;
    std::error_code ec;
    // When the dll is absent, one specific BrandCode value means not fully installed. Otherwise a
    // main version older than the one compared counts as fully installed.
    if (std::filesystem::exists(platform::winpath::ToHostOrInvalid(GetStoreUiDllPath()), ec)) return true;
    uint64_t brand = ReadRegistryQword(HKEY_CURRENT_USER, product::ComponentRegistryKey(1), "BrandCode", 0);
    if (static_cast<uint32_t>(brand) == 10) return false;
    return CompareVersion(product::MainVersion(), "3.0.87.0") < 0;
  }();
  return fully;
}

bool GConfig::IsProductInstalledNotFully() {
  static const bool not_fully = IsProductInstalled() && !IsProductFullyInstalled();
  return not_fully;
}

bool GConfig::HasTargetApp() {
  const InstallConfig& c = Instance().install_config;
  const std::string app_id = c.app_id.value_or("");
  if (app_id.empty()) return false;
  // Ids with this prefix, and pull-up type 2, count as having no target app.
  if (app_id.rfind("com.pcbccsdk.install.", 0) == 0) return false;
  return !(c.app_pullup_type && *c.app_pullup_type == 2);
}

bool GConfig::IsSdkSource() { return Instance().install_config.source_trace.value_or("") == "PcbccSdk"; }

std::string GConfig::GetExpId() {
  GConfig& config = Instance();
  std::lock_guard<std::mutex> lock(config.exp_id_mutex);
  return config.exp_id;
}

void GConfig::InitDefaultDirectory() {
  StartAppInfoFetch();
  // On timeout app_info stays empty, and disk_space_required keeps its default for the disk
  // listing below.
  if (!WaitAppInfo(platform::ScaledDuration(kAppInfoWait))) LOG("app info not in yet; the window takes it later");
  ListDisks();
  char letter = 'C';
  // The first disk after sorting becomes the recommended one, and its root's first character is
  // the drive letter, so a root starting with D gives paths under D:\Program Files. An empty list
  // falls back to C.
  if (!disk_infos.empty() && !disk_infos.front().root.empty()) {
    letter = disk_infos.front().root[0];
    recommended_disk_root = disk_infos.front().root;
  }
  LOG("[DiskInfoList]: {}", FormatDiskInfoList(disk_infos));
  default_install_directory = fmt::format("{}:\\Program Files\\{}\\{}", letter, "Corvane", "PlayHarbor");
  default_data_directory = fmt::format("{}:\\Program Files\\{}\\{}", letter, "Corvane", "PlayHarborData");
  download_directory = platform::winpath::Join(default_data_directory, "Component");
}

// Held by GConfig and by each fetch thread through a shared_ptr, so the state lives as long as
// either one needs it. Every member is read and written under the mutex.
struct GConfig::AppInfoFetch {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  bool done = false;  // an answer (empty when the fetch failed) is in
  std::string answer;
  std::vector<std::function<void()>> listeners;
};

void GConfig::StartAppInfoFetch() {
  if (!app_info_fetch_) app_info_fetch_ = std::make_shared<AppInfoFetch>();
  std::shared_ptr<AppInfoFetch> state = app_info_fetch_;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A failed fetch leaves done set with an empty answer, which lets a later call retry. A
    // running fetch or a non-empty answer makes the call return here.
    if (state->running || (state->done && !state->answer.empty())) return;
    state->running = true;
    // Clearing done keeps a waiter from taking the failed answer while the retry runs.
    state->done = false;
  }
  AppInfoFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(FetcherMutex());
    fetcher = Fetcher();
  }
  const std::string app_id = install_config.app_id.value_or("");
  platform::Thread([state, fetcher, app_id] {
    std::optional<std::string> info;
    if (fetcher) info = fetcher(app_id);
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // An unset fetcher or a nullopt result stores an empty answer, which counts as a failed
      // fetch.
      state->answer = info.value_or("");
      state->done = true;
      state->running = false;
      // Listeners are copied and then called after unlocking, so one may call WhenAppInfoArrives
      // without deadlocking. They stay registered and run again after each later fetch.
      listeners = state->listeners;
    }
    state->cv.notify_all();
    for (auto& fn : listeners) fn();
  }).detach();
}

bool GConfig::WaitAppInfo(std::chrono::milliseconds limit) {
  if (!app_info_fetch_) return false;
  std::unique_lock<std::mutex> lock(app_info_fetch_->mutex);
  // In short steps: a close request ends the wait, so that start-up can end
  // the run within the exit limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With a zero limit the loop checks done once: a finished answer is applied, and otherwise the
  // call returns false at once.
  while (!app_info_fetch_->done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || platform::CloseRequested()) return false;
    // Each wait lasts at most 100 ms, so an unscaled 10 s limit checks for a close request about
    // 100 times.
    app_info_fetch_->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kCloseCheckStep));
  }
  app_info = app_info_fetch_->answer;
  // This runs on the calling thread, so the fetch thread never writes app_info or
  // disk_space_required.
  disk_space_required = GetDiskSpaceRequired(app_info);
  return true;
}

void GConfig::WhenAppInfoArrives(std::function<void()> fn) {
  if (!app_info_fetch_) return;
  bool in = false;
  {
    std::lock_guard<std::mutex> lock(app_info_fetch_->mutex);
    // Adding fn and reading done under one lock means a fetch that finishes meanwhile either finds
    // fn in its list or has already set done.
    app_info_fetch_->listeners.push_back(fn);
    in = app_info_fetch_->done;
  }
  // When an answer is already in, fn runs now on this thread, and it runs again on the thread of
  // any later fetch.
  if (in) fn();
}

void GConfig::RefreshDiskInfo() {
  if (app_info.empty()) {
    // A zero wait only takes an answer that is already in, without blocking the window's thread.
    WaitAppInfo(std::chrono::milliseconds(0));
    // Asked again until one fetch succeeds; a fetch still running is not
    // doubled, and its answer is taken by a later refresh.
    if (app_info.empty()) StartAppInfoFetch();
  }
  ListDisks();
}

void GConfig::ListDisks() {
  // Disks are judged against the current requirement, which is the default until app information
  // has been applied.
  disk_infos = ListFixedDisks(disk_space_required);
  SortDiskInfos(disk_infos);
}

uint64_t GetDiskSpaceRequired(const std::string& app_info) {
  using nlohmann::json;
  try {
    json doc = ParseBoundedJson(app_info);
    const json& apps = doc["apps"];
    // A missing or empty "apps" gives the default, and so does an "apps" that is a string or a
    // number.
    if (apps.is_null() || ((apps.is_object() || apps.is_array()) && apps.empty())) return kDefaultDiskSpaceRequired;
    if (!apps.is_object() && !apps.is_array()) return kDefaultDiskSpaceRequired;
    const json& first = *apps.begin();
    // The first entry's ext_info must be a string holding JSON. Any other kind throws, and the
    // catch returns the default.
    json inner = ParseBoundedJson(first.at("ext_info").get<std::string>());
    if (inner.is_object() && inner.contains("disk_space_required")) {
      const json& size = inner["disk_space_required"];
      // Integers are read as int64 and cast. Other values go through JsonNumberAs, and anything
      // that throws gives the default.
      if (size.is_number_integer()) return static_cast<uint64_t>(size.get<int64_t>());
      return JsonNumberAs<uint64_t>(size);
    }
    return kDefaultDiskSpaceRequired;
  } catch (const std::exception&) {
    return kDefaultDiskSpaceRequired;
  }
}

std::string FormatDiskInfo(const DiskInfo& d) {
  auto yn = [](bool b) { return b ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", d.root, d.total, d.free,
                     yn(d.system), yn(d.ssd), yn(d.usb), yn(d.enough));
}

std::string FormatDiskInfoList(const std::vector<DiskInfo>& disks) {
  std::string text;
  for (size_t i = 0; i < disks.size(); ++i) {
    // The separator goes only between items, so an empty list gives an empty string.
    if (i) text += " | ";
    text += FormatDiskInfo(disks[i]);
  }
  return text;
}
