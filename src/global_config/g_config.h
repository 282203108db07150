// The installer's one global configuration and run state: the install
// configuration, the command line, the default directories, where the run
// came from and the run's error record (whose code is the exit code).
// Filled once by Init on the main thread; read from every thread after.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/disk_info.h"
#include "global_config/command_line.h"
#include "global_config/install_config.h"

inline constexpr uint64_t kDefaultDiskSpaceRequired = 21474836480ULL;  // 20 GiB
// Longest install JSON read (the appended block, --from-source, a continued
// task's); a few hundred bytes in practice.
inline constexpr size_t kMaxInstallJsonBytes = 1024 * 1024;

class GConfig {
 public:
  // The process-wide object, built on first use.
  static GConfig& Instance();

  // A fresh object with its options registered (tests build their own).
  GConfig();

  // Parses the program's arguments (argv[0] is the program). Called once
  // by main before start-up; errors are recorded and ignored.
  void SetCommandLine(const std::vector<std::string>& argv);

  // Fills the configuration in order: install configuration, default
  // directories, command line, rid, version, channel registry values.
  bool Init();

  // Continued task or appended block, merged with "from-source". False only
  // when a continued task is missing or invalid.
  bool InitInstallConfig();
  // Reads the appended block of the own file into install_json/from_source.
  void ReadInstallConfig();
  // Merges the JSON text of "from-source" into `json_text`'s document and
  // converts it (steps 4 to 11 of the configuration); public for tests.
  void ApplyInstallJson(const std::string& from_source_option, bool has_from_source);
  // Starts the app-information fetch, waits for it a bounded time (scaled)
  // and picks the default directories from the drive list.
  void InitDefaultDirectory();
  // The window's refresh (every few seconds, on its thread): until one
  // app-information fetch has succeeded, takes a finished answer or asks
  // again in the background; then re-reads the drives. Never waits for the
  // gateway.
  void RefreshDiskInfo();
  // Re-reads the fixed drives against disk_space_required.
  void ListDisks();

  // Fetches the app information on a thread of its own; does nothing while
  // a fetch runs or once one has succeeded. The thread shares only the
  // fetch's own state.
  void StartAppInfoFetch();
  // Waits at most `limit` for the answer; when it is in, applies it on the
  // calling thread (app_info, disk_space_required) and returns true.
  bool WaitAppInfo(std::chrono::milliseconds limit);
  // Runs `fn` on the fetch thread whenever an answer arrives (also a failed
  // one), and at once when one is in already.
  void WhenAppInfoArrives(std::function<void()> fn);
  void ParseCmd();
  void InitRid();

  static bool IsProductInstalled();
  static bool IsProductFullyInstalled();
  static bool IsProductInstalledNotFully();
  static bool HasTargetApp();
  static bool IsSdkSource();
  static std::string GetExpId();

  // The app-detail request (package name -> JSON text of "data"), wired to
  // the gateway fetcher; unset means no detail is available.
  using AppInfoFetcher = std::function<std::optional<std::string>(const std::string& app_id)>;
  static void SetAppInfoFetcher(AppInfoFetcher fetcher);

  // The continued installation's task (--auto-continue-install), kept by the
  // auto-continue tool: `read` gives the saved task, `report_missing` is
  // told of a missing one or one with a count other than 1 or 2 (its
  // installer_param and count, or "" and 0), `remove` deletes it once taken
  // (the merged install JSON and the count). Set at start-up; unset, a
  // continued run finds no task.
  struct ContinuedTask {
    int32_t count = 0;
    std::string installer_param;
  };
  struct ContinuedTaskStore {
    std::function<std::optional<ContinuedTask>()> read;
    std::function<void(const std::string& installer_param, int32_t count)> report_missing;
    std::function<void(const std::string& install_json, int32_t count)> remove;
  };
  static void SetContinuedTaskStore(ContinuedTaskStore store);

  // Where the appended block is read from (default: the own executable).
  std::string own_file_path;

  InstallConfig install_config;
  int32_t ctrl_flags = 0;
  int32_t continue_count = 0;
  int32_t from = 0;
  CmdParser cmd_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  uint64_t parent_installer_window_handle = 0;
  std::optional<int32_t> window_top;
  std::optional<int32_t> window_left;
  int32_t error_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
  std::string download_directory;
  std::string default_install_directory;
  std::string default_data_directory;
  std::vector<DiskInfo> disk_infos;
  std::string recommended_disk_root;
  uint64_t disk_space_required = kDefaultDiskSpaceRequired;
  bool authorize_checked = false;
  // Shared with the window's download thread; never resized after start-up.
  std::shared_ptr<std::vector<CarouselImage>> carousel_images = std::make_shared<std::vector<CarouselImage>>();
  bool desktop_link_toggled = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  std::string exp_id;  // guarded by exp_id_mutex
  std::string install_json;
  std::string from_source;
  std::string rid;
  int32_t disk_strategy = -1;
  int64_t install_duration = 0;
  int64_t install_start_time = 0;
  std::string window_config;
  std::mutex exp_id_mutex;
  bool app_id_from_source = false;
  std::string app_info;

 private:
  struct AppInfoFetch;
  std::shared_ptr<AppInfoFetch> app_info_fetch_;
};

// Bytes the app needs, from the app-detail JSON ("apps" -> first entry ->
// "ext_info" string -> JSON -> "disk_space_required"); 20 GiB on any error.
uint64_t GetDiskSpaceRequired(const std::string& app_info);

// "[Root:C:/][Total:..][Free:..][System:Y][SSD:Y][USB:N][Enough:Y]"
std::string FormatDiskInfo(const DiskInfo& disk);
// The items joined by " | ".
std::string FormatDiskInfoList(const std::vector<DiskInfo>& disks);

// "store_ui_dll.dll" in the main client's version folder.
std::string GetStoreUiDllPath();
