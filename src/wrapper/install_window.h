// The skinned install window: the start card with the consent and the
// custom-install card, the installing card with progress, the state table
// the install thread drives (states reach the UI thread as posted records),
// the options, the disk-space line and the folder choice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/disk_info.h"
#include "wrapper/install_ui.h"
#include "wrapper/install_window_completion.h"
#include "wrapper/store_exit_watcher.h"

namespace platform {
class FolderPicker;
}

inline constexpr uint32_t kInstallStateMessage = 0x410;
inline constexpr uint32_t kAppInstallStateMessage = 0x411;
inline constexpr uint32_t kChildInstallerCloseMessage = 0x414;
inline constexpr uint32_t kAppInfoReadyMessage = 0x415;
inline constexpr uint32_t kStoreExitedMessage = 0x420;
inline constexpr int kCarouselTimerId = 1;
inline constexpr int kDiskSpaceTimerId = 2;
inline constexpr int kChildCloseTimerId = 3;
inline constexpr int kCarouselPeriodMs = 5000;
inline constexpr int kDiskSpacePeriodMs = 3000;
inline constexpr int kChildCloseDelayMs = 1000;

// The component's name in the progress texts; "" outside 0..12.
std::string ComponentDisplayName(std::optional<int32_t> type);

// The installing label's text and bar value of state 3 and 6 (nullopt for
// other states). The percent is clamped to 0..100, NaN reads as 0.
struct ProgressView {
  std::string text;
  int value = 0;
};
std::optional<ProgressView> ProgressViewOf(const InstallNotifyRecord& record, double progress_share,
                                           const std::string& action_verb);

// The failure text of states 100 and 101.
std::string FailureText(int32_t install_ui, int32_t error_code);

// The client height with the custom card open (596, less 16 without a
// space line, less 16 more with control bit 2).
int CustomCardHeight(uint64_t disk_space_required, int32_t ctrl_flags);

// Whether the install button also waits for enough disk space (the two
// apps that need it).
bool ButtonWaitsForSpace(const std::optional<std::string>& app_id);

// The data and component folders of an install folder:
// D:\Games\PlayHarbor -> D:\Games\PlayHarborData, ...\Component.
struct DerivedFolders {
  std::string data;
  std::string download;
};
DerivedFolders DeriveFolders(const std::string& install_directory);

class InstallWindow : public InstallUI {
 public:
  explicit InstallWindow(ui::Loop& loop = ui::Loop::Current());
  ~InstallWindow() override;

  // Creates and shows the window and runs it until it closes (or starts the
  // store and leaves at once when there is nothing to install and no app).
  void Exec() override;

  // Any thread: copy the record and post it to the UI thread.
  void OnInstallState(const InstallNotifyRecord& record) override;
  void OnAppInstallState(const InstallerAppInstallState& state) override;
  void* GetHwnd() override { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle())); }

  // UI thread: the state table.
  void OnInstallCtrl(const InstallNotifyRecord& record) override;
  void OnAppInstallCtrl(const InstallerAppInstallState& state) override;

  // Creates the window (hidden), binds it and places it: at the
  // configuration's window_left/window_top when both are given, else
  // centred on the screen. False when the skin is bad.
  bool CreateWindow();
  void ShowStartUI();
  void SwitchCard(const std::string& from, const std::string& to, bool legacy);
  void StartInstall();
  void LaunchStoreAndExit();
  void RefreshDiskSpace();
  // The drive record of `directory` (measured directly when its drive is
  // not in the configuration's list).
  DiskInfo GetDirectoryDiskInfo(const std::string& directory) const;
  std::string FormatLeftSpaceText(const std::string& directory) const;
  // Takes a folder the user picked (a drive path): NTFS/ReFS drives get
  // "PlayHarbor" appended, others the advice box.
  void ChooseFolder(const std::string& picked);

  // Images, carousel and app detail (install_window_images.cpp).
  // The installing card's first picture; the dots are left alone.
  void ShowFirstCarouselImage();
  // Marks dot index % 4, shows its picture and makes it the current one.
  void ShowCarouselImage(unsigned index);
  // The outer file for `app_image` (its host path, as the painter draws
  // it), else `app_image` when the skin has it (case ignored) and the run
  // has a target app outside the SDK, else `default_image`; each choice
  // logged.
  std::string ChooseSkinImage(const std::string& app_image, const std::string& default_image);
  // The outer logo, else the fetched app icon or the default app image.
  void ShowAppLogo();
  // Name, app type and icon of the target app, within a total time limit.
  void FetchAppDetail();
  unsigned carousel_index() const { return carousel_index_; }
  const std::string& app_icon_path() const { return app_icon_path_; }
  // UI thread: the store's verdict on the device (states 9 to 12). Only the
  // first result of a run that asked for the check counts: it removes the
  // continue task, stops and joins the watchdog and returns false; any other
  // is logged as discarded and returns true.
  bool HandleCheckEnvironmentResult(int32_t state);
  // States 11 and 12: the failure box, the uninstall of a new install with
  // control bit 8, then Exit.
  void OnCheckEnvironmentFailed(const InstallNotifyRecord& record);
  // What the environment watchdog thread runs (RunEnvironmentWatchdog by
  // default); set before the install completes.
  using WatchdogBody = std::function<void(std::stop_token, bool, std::weak_ptr<IInstallNotify>)>;
  void SetWatchdogBody(WatchdogBody body) { watchdog_body_ = std::move(body); }
  bool env_watchdog_running() const { return env_watchdog_.running(); }
  bool app_install_started() const { return app_install_started_; }
  // Whether the run has handed its app to the store and follows the
  // store's states of it (until one of them ends the run).
  bool following_store_app() const { return following_store_app_; }

  bool auto_install() const { return auto_install_; }
  double progress_share() const { return progress_share_; }
  bool disk_space_enough() const { return disk_space_enough_; }
  const std::string& install_directory() const { return install_directory_; }
  bool install_started() const { return install_started_; }

 protected:
  void OnInit() override;
  void OnPosted(ui::PostedMessage& m) override;
  void OnCrossProcessMessage(uint32_t msg, int64_t w, int64_t l) override;
  void OnControlNotify(const ui::Notification& n) override;
  void UpdateInstallButton(bool enabled) override;
  void OnAuthorizeChanged(bool authorized) override;
  void OnAuthorizeClick() override;
  void OnClosed() override;

 private:
  void ApplyInstallButtonState(bool enabled);
  void StartCarouselDownload();
  void BindCarouselAndLogo();
  void SetExpandArrow(const std::string& direction);
  void SetUpSpaceLine();
  void ApplySpaceColour(const std::string& directory);
  void ShowAppIdentity();
  // The caller's "app.ico" for the app becomes the window's icon.
  void SetOuterIcon();
  void OnClickButtonBrowse();
  // The chooser's pipe is readable: its answer, once complete, goes to
  // ChooseFolder.
  void OnFolderPickerOutput();
  void OnOptionClick(ui::Option* option, const char* element);
  void FailurePath();
  void InstallComplete();
  void StartEnvironmentCheck(const CompletionPlan& plan);
  void OnEnvironmentCheckState(const InstallNotifyRecord& record);
  void OnAppInstallError(const InstallerAppInstallState& state);
  void OnStoreExited();
  // The X connection broke: the run is cancelled (code 102) through Exit.
  void OnDisplayLost();
  template <typename T>
  T* Bind(const char* name) { return Find<T>(name); }

  ui::Container* display_card_ = nullptr;
  ui::Button* mini_btn_ = nullptr;
  ui::Container* main_display_card_ = nullptr;
  ui::Container* main_logo_card_ = nullptr;
  ui::Label* title_tag_label_ = nullptr;
  ui::Label* main_logo_tag_label_ = nullptr;
  ui::Container* app_logo_card_ = nullptr;
  ui::Label* app_install_name_label_ = nullptr;
  ui::Label* app_install_tips_label_ = nullptr;
  ui::Container* installing_display_card_ = nullptr;
  ui::Button* expand_btn_ = nullptr;
  ui::Button* expand_label_ = nullptr;
  ui::Container* custom_install_card_ = nullptr;
  ui::Edit* install_path_edit_ = nullptr;
  ui::Button* browse_btn_ = nullptr;
  ui::Option* start_menu_option_ = nullptr;
  ui::Option* desktop_link_option_ = nullptr;
  ui::Option* auto_start_option_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  ui::Button* complete_btn_ = nullptr;
  ui::Label* need_space_label_ = nullptr;
  ui::Label* left_space_label_ = nullptr;
  ui::Container* space_info_layout_ = nullptr;
  ui::Label* disk_label_ = nullptr;
  ui::Control* app_label_ = nullptr;
  ui::Control* carousel_btns_[4] = {};
  unsigned carousel_index_ = 0;
  std::string app_icon_path_;

  std::string feedback_label_text_;
  bool disk_space_enough_ = true;
  bool disk_timer_started_ = false;
  bool button_images_set_ = false;
  std::string install_directory_;
  double progress_share_ = 1.0;
  bool auto_install_ = false;
  int64_t start_card_time_ = 0;
  bool install_started_ = false;
  bool env_result_handled_ = false;
  bool following_store_app_ = false;
  bool early_app_state_logged_ = false;
  bool foreign_app_state_logged_ = false;
  WatchdogBody watchdog_body_;
  std::unique_ptr<platform::FolderPicker> folder_picker_;
  // Declared last: stopped and joined first when the window goes.
  StoreExitWatchers store_exit_watchers_;
  OwnedJThread env_watchdog_;
};

// The front end start-up builds: InstallSilent when `silent`, otherwise the
// install window; its IPC handlers registered either way.
std::shared_ptr<FrontEnd> CreateInstallerFrontEnd(bool silent);
