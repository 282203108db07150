// The vocabulary shared by the install pipeline, its front ends, the store
// status and the analytics: install states, result codes, the state record
// a front end receives and the front end's notification interface (and the
// store task record of tool/store_task_record.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tool/store_task_record.h"

enum class InstallProgressState : int32_t {
  Start = 1,
  Request = 2,
  Downloading = 3,
  Downloaded = 4,
  InstallStart = 5,
  Installing = 6,
  Installed = 7,
  Complete = 8,
  EnvCheckPassed = 9,
  EnvCheckCanceled = 10,
  EnvCheckTimeout = 11,
  EnvCheckFailed = 12,
  Error = 100,
  Canceled = 101,
};

// The pipeline's result, the process exit code and every event's error_code.
enum class InstErrorCode : int32_t {
  Ok = 0,
  UpdateInfoRequestFailed = 1,
  DownloadFailed = 2,
  SetupFailed = 3,
  RegistryFailed = 4,
  ExtractFailed = 5,
  UpdateInfoInvalid = 6,
  Md5Mismatch = 7,
  ReleaseUnzipToolFailed = 8,
  FileNotLanded = 9,
  InitFailed = 101,
  Canceled = 102,
  ForcedExit = 103,
  RequestDumpFailed = 104,
  // The window's skin (its zip or layout) could not be loaded.
  SkinLoadFailed = 105,
};

// True for the terminal states 8, 100 and 101.
bool IsFinishedState(int32_t state);

// One install state as a front end receives it; only the members the state
// needs are engaged (3: type and percent; 6: type, percent and count;
// 12: message).
struct InstallNotifyRecord {
  int32_t state = 0;
  std::optional<int32_t> component_type;
  std::optional<double> percent;
  std::optional<uint64_t> count;
  std::optional<std::string> message;
};

// done / total in percent, always finite and within 0..100: a total of 0
// (unknown) gives 0, done beyond total gives 100.
double ProgressPercent(uint64_t done, uint64_t total);

// {6, type, (index + 1) / count * 100, count}; a count of 0 gives percent 0.
InstallNotifyRecord MakeInstallingRecord(uint64_t index, uint64_t count, int32_t component_type);
// {3, type, percent clamped to 0..100 (a non-finite percent gives 0)}.
InstallNotifyRecord MakeDownloadingRecord(int32_t component_type, double percent);

// The store client's state of the target app (IPC message 50001).
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = false;
  int32_t app_type = 0;
  std::string engine_name;
  std::optional<int32_t> app_error_code;  // the IPC reader leaves it empty
};

// A control command (IPC message 50002): 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
  // The process that sent the command, when known; not part of the message.
  std::optional<uint64_t> caller_pid;
};

// New install parameters (IPC message 50004).
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// A front end as the pipeline and the IPC handlers see it. The state slots
// are called on the sender's thread and must return at once.
class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void OnInstallState(const InstallNotifyRecord& record) = 0;
  virtual void OnAppInstallState(const InstallerAppInstallState& state) = 0;
  virtual void OnInstallParamsChange(const InstallerParams&) {}
  virtual void* GetHwnd() { return nullptr; }
  virtual void OnInstallCtrl(const InstallNotifyRecord& record) = 0;
  virtual void OnAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;

  // Registers the installer's IPC handlers of messages 50001, 50004 and
  // 50005 with `target` as the slot owner, and those of the control
  // commands (50002, the stop query 50001 in a download-only run) with
  // UserControl (impl/user_control.h), which the front end takes once it
  // holds its install. Called once the front end is fully built (it must
  // already be owned by a shared_ptr); a handler whose target is gone drops
  // its message. Ids already taken keep their first handler. Defined with
  // the handlers (impl/installer_ipc.cpp).
  static void InitIpc(const std::weak_ptr<IInstallNotify>& target);
};

// Delivers `record` when the front end still exists (the weak reference is
// promoted for the call); a front end that is gone misses it. True when
// delivered.
bool DeliverInstallState(const std::weak_ptr<IInstallNotify>& notify, const InstallNotifyRecord& record);
