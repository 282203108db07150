/*
 * Drives the graphical installer window through its cards: start, optional custom settings,
 * installing with a carousel, and complete, after which it launches the store and exits. Install
 * progress arrives from other threads through OnInstallState and OnAppInstallState, is posted to
 * the UI loop, and is handled in OnPosted and OnInstallCtrl, which update the progress text or
 * take the failure path. GConfig is the shared state: the window reads options and disk data from
 * it and writes the chosen directory, link options and error code back before the install thread
 * starts. Exec creates the window, shows the start UI, and runs the loop until the window closes.
 */
#include "wrapper/install_window.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "platform/drives.h"
#include "platform/folder_picker.h"
#include "platform/winpath.h"
#include "telemetry/installer_events.h"
#include "foundation/system_info.h"
#include "platform/ui/window_tools.h"
#include "tool/installer_state.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/install_silent.h"
#include "wrapper/installer_res_path.h"
#include "wrapper/window_events.h"

namespace {

// Card names serve both as values of current_card_ and as keys in card exposure and click events,
// so SwitchCard compares against these exact strings.
constexpr char kStartCard[] = "install_start_card";
constexpr char kCustomCard[] = "custom_install_card";
constexpr char kInstallingCard[] = "installing_card";
constexpr char kCompleteCard[] = "install_complete_card";
// Default window size; the custom card grows only the height (see CustomCardHeight).
constexpr int kWidth = 664;
constexpr int kHeight = 480;
constexpr ui::Colour kFailureRed = 0xFFFF3F3F;
constexpr ui::Colour kSpaceRed = 0xFFFF3F3F;
constexpr ui::Colour kSpaceGrey = 0xFF97969A;

// Monotonic clock in nanoseconds, so the time spent on the start card cannot go negative if the
// wall clock changes.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Turns a checkbox value into the word recorded in click events.
std::string Flag(bool b) { return b ? "enable" : "disable"; }

// Null-safe: an option missing from the layout counts as unselected.
bool Selected(const ui::Option* option) { return option && option->selected(); }

}  // namespace

// Maps a component type to its display name by index. A missing type uses index 1, and a negative
// or out-of-range type gives an empty name rather than reading past the table.
std::string ComponentDisplayName(std::optional<int32_t> type) {
  static const char* const kNames[] = {"Other",     "掌玩云舟组件",    "虚拟化组件", "Android子系统", "纳特小程序组件",
                                       "云游戏组件", "Chirp小程序组件", "",           "",              "",
                                       "",          "",                "岚引擎"};
  const int32_t t = type.value_or(1);
  if (t < 0 || t >= static_cast<int32_t>(std::size(kNames))) return "";
  return kNames[t];
}

// Builds the progress line for download and install records; other states give nullopt. Download
// percent is cleaned and scaled by progress_share. For example, 50% with share 0.18 gives p = 9.0,
// text "9.00% …" and bar value 9. NaN becomes 0 and 150 becomes 100. While installing, the bar
// sits at share × 100 (18 or 100).
std::optional<ProgressView> ProgressViewOf(const InstallNotifyRecord& record, double progress_share,
                                           const std::string& action_verb) {
  const std::string name = ComponentDisplayName(record.component_type);
  if (record.state == static_cast<int32_t>(InstallProgressState::Downloading)) {
    double percent = record.percent.value_or(0.0);
    if (!std::isfinite(percent)) percent = 0.0;
    percent = std::clamp(percent, 0.0, 100.0);
    const double p = percent * progress_share;
    return ProgressView{fmt::format("{:.2f}% 正在下载{}，请稍候...", p, name), static_cast<int>(p)};
  }
  if (record.state == static_cast<int32_t>(InstallProgressState::Installing)) {
    return ProgressView{fmt::format("正在{}{}，请稍候...", action_verb, name), static_cast<int>(progress_share * 100)};
  }
  return std::nullopt;
}

// install_ui 1 always gets the retry-download text, whatever the code; otherwise codes 1, 2 and 6
// share the network message and every other code gets the generic one.
std::string FailureText(int32_t install_ui, int32_t error_code) {
  if (install_ui == 1) return "安装失败，请重新尝试下载";
  if (error_code == 1 || error_code == 2 || error_code == 6) return "网络下载失败，请检查网络后重新安装";
  return "安装失败，请重试";
}

// Starts from 596 px and takes away 16 px for each hidden row. With no space requirement and bit 2
// of ctrl_flags set, the height is 596 − 16 − 16 = 564.
int CustomCardHeight(uint64_t disk_space_required, int32_t ctrl_flags) {
  int height = 596;
  if (disk_space_required == 0) height -= 16;
  if (ctrl_flags & 2) height -= 16;
  return height;
}

// Only these two app ids require enough free disk space before the install button is enabled; see
// OnAuthorizeChanged.
bool ButtonWaitsForSpace(const std::optional<std::string>& app_id) {
  return app_id && (*app_id == "com.corvane.pcgame.cmgp.skirmhd" ||
                    *app_id == "com.corvane.pcgame.cmgp.skirmhd.zwyz_client");
}

// The data and download folders sit next to the install folder, not inside it. Trailing separators
// are stripped before and after cutting the last component. For example, "D:\Games\App\" becomes
// "D:\Games\App", is cut to "D:\Games", and the data folder is joined under "D:\Games". With no
// separator at all, the parent is empty.
DerivedFolders DeriveFolders(const std::string& install_directory) {
  std::string parent = install_directory;
  while (!parent.empty() && platform::winpath::IsSeparator(parent.back())) parent.pop_back();
  const size_t cut = parent.find_last_of("\\/");
  parent = cut == std::string::npos ? std::string() : parent.substr(0, cut);
  while (!parent.empty() && platform::winpath::IsSeparator(parent.back())) parent.pop_back();
  DerivedFolders folders;
  folders.data = platform::winpath::Join(parent, "PlayHarborData");
  folders.download = platform::winpath::Join(folders.data, "Component");
  return folders;
}

// The carousel download begins at construction so images can be ready by the time the installing
// card shows. install_mode 1 makes ShowStartUI skip the start card. Bit 4 of ctrl_flags limits the
// download bar to 18% of its range.
InstallWindow::InstallWindow(ui::Loop& loop) : InstallUI(loop) {
  const GConfig& config = GConfig::Instance();
  StartCarouselDownload();
  auto_install_ = config.install_config.install_mode.value_or(0) == 1;
  progress_share_ = (config.ctrl_flags & 4) ? 0.18 : 1.0;
  if (config.app_id_from_source) FetchAppDetail();
}

InstallWindow::~InstallWindow() = default;

// A failure to create the window (the skin layout) is reported to Exec, which turns it into the
// SkinLoadFailed error code.
bool InstallWindow::CreateWindow() {
  if (!Create({.window_class = "velmars_install",
               .title = window_title(),
               .layout = "velmar_install_ui.xml",
               .parent = 0,
               .dialog = false,
               .size = {kWidth, kHeight},
               .icon = "icon.png"})) {
    return false;
  }
  const GConfig& config = GConfig::Instance();
  // An explicit position needs both coordinates. If the window lands somewhere else after Move,
  // the difference is only logged and no retry is made.
  if (config.window_left && config.window_top) {
    LOG("specify window pos {} {}", *config.window_left, *config.window_top);
    Move({*config.window_left, *config.window_top});
    const ui::Point at = position();
    if (at.x != *config.window_left || at.y != *config.window_top) {
      LOG("window kept within the screen's work area at {} {}", at.x, at.y);
    }
  } else {
    CentreOnParent();
  }
  return true;
}

// Order matters here: the display-lost handler is installed before anything that may run a nested
// loop, the already-installed shortcut exits before any UI shows, and pending user control is
// applied before the start UI.
void InstallWindow::Exec() {
  GConfig& config = GConfig::Instance();
  if (!CreateWindow()) {
    LOG("install window: the skin cannot be loaded; the run ends with {}",
        static_cast<int32_t>(InstErrorCode::SkinLoadFailed));
    config.error_code = static_cast<int32_t>(InstErrorCode::SkinLoadFailed);
    ReportInstallError({});
    Exit();
    return;
  }
  AcceptClientMessage(kChildInstallerCloseMessage);
  // Also while a box of the start runs its own loop; dropped when Exec ends.
  struct HandlerScope {
    ui::Loop& loop;
    ~HandlerScope() { loop.SetDisplayLostHandler(nullptr); }
  } handler_scope{loop()};
  loop().SetDisplayLostHandler([this] { OnDisplayLost(); });
  if (config.install_ui == 1) {
    const int32_t app_type = config.install_config.app_type.value_or(0);
    // For install_ui 1, app types 2 and 3 use a different verb in the "installing" progress text.
    if (app_type == 2 || app_type == 3) action_verb_ = "运行";
  }
  if (!GConfig::HasTargetApp() && GConfig::IsProductInstalled() && GConfig::IsProductFullyInstalled()) {
    LOG("velmars already install");
    LaunchStoreAndExit();
    return;
  }
  WatchCloseRequest();
  // A stop or pause that came before the window applies now.
  TakeUserControl();
  // TakeUserControl may already have stopped the run, and then the start UI must not appear.
  if (exiting() || closed()) return;
  ShowStartUI();
  LOG("disable self update {} parent installer window handle {}", config.disable_self_update,
      config.parent_installer_window_handle);
  // When self-update is disabled, the parent installer window (if known) is told to close, since
  // this child now owns the install UI.
  if (config.disable_self_update && config.parent_installer_window_handle != 0) {
    bool sent = ui::SendWindowMessage(config.parent_installer_window_handle, "velmars_install",
                                      kChildInstallerCloseMessage, 0, 0);
    LOG("do send msg. result {} error {}", sent ? 1 : 0, 0);
  }
  if (exiting() || closed()) return;
  Show();
  BringToFront();
  // Blocks until the window closes; all posted state, timers and clicks are handled inside this
  // loop.
  loop().RunUntil([this] { return closed(); });
}

void InstallWindow::OnDisplayLost() {
  // Nobody chose to leave: the run is cancelled and leaves through the
  // normal exit, never with the success code.
  GConfig& config = GConfig::Instance();
  LOG("display lost: the install is cancelled");
  // Only a success code is overwritten, so an error recorded earlier stays the reported result.
  if (config.error_code == static_cast<int32_t>(InstErrorCode::Ok)) {
    config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
  }
  Exit();
}

// Runs once the layout is loaded. Every control is looked up by name, and each use below checks
// for null because the skin may lack it.
void InstallWindow::OnInit() {
  const GConfig& config = GConfig::Instance();
  BindControls();
  display_card_ = Bind<ui::Container>("display_card");
  mini_btn_ = Bind<ui::Button>("mini_btn");
  main_display_card_ = Bind<ui::Container>("main_display_card");
  main_logo_card_ = Bind<ui::Container>("main_logo_card");
  title_tag_label_ = Bind<ui::Label>("title_tag_label");
  main_logo_tag_label_ = Bind<ui::Label>("main_logo_tag_label");
  if (title_tag_label_) title_tag_label_->SetVisible(false);
  if (mini_btn_) mini_btn_->SetPadding({340, 16, 0, 0});
  if (main_logo_tag_label_) main_logo_tag_label_->SetVisible(false);
  app_logo_card_ = Bind<ui::Container>("app_logo_card");
  app_install_name_label_ = Bind<ui::Label>("app_install_name_label");
  app_install_tips_label_ = Bind<ui::Label>("app_install_tips_label");
  installing_display_card_ = Bind<ui::Container>("installing_display_card");
  expand_btn_ = Bind<ui::Button>("expand_btn");
  expand_label_ = Bind<ui::Button>("expand_label");
  custom_install_card_ = Bind<ui::Container>("custom_install_card");
  install_path_edit_ = Bind<ui::Edit>("install_path_edit");
  install_directory_ = config.default_install_directory;
  if (install_path_edit_) install_path_edit_->SetText(install_directory_);
  browse_btn_ = Bind<ui::Button>("browse_btn");
  start_menu_option_ = Bind<ui::Option>("start_menu_option");
  desktop_link_option_ = Bind<ui::Option>("desktop_link_option");
  auto_start_option_ = Bind<ui::Option>("auto_start_option");
  const InstallConfig& c = config.install_config;
  // A checkbox with no configured value starts selected. The second argument to Select is false,
  // and the click handlers are where config and events are updated.
  if (start_menu_option_) start_menu_option_->Select(c.create_start_menu_link.value_or(1) != 0, false);
  if (desktop_link_option_) desktop_link_option_->Select(c.create_desktop_link.value_or(1) != 0, false);
  if (auto_start_option_) auto_start_option_->Select(c.auto_start_market.value_or(1) != 0, false);
  feedback_icon_ = Bind<ui::Button>("feedback_icon");
  feedback_label_ = Bind<ui::Button>("feedback_label");
  // The original feedback label text is kept so it can be restored after being changed elsewhere.
  if (feedback_label_) feedback_label_text_ = feedback_label_->text();
  complete_btn_ = Bind<ui::Button>("complete_btn");
  BindCarouselAndLogo();
  SetUpSpaceLine();
  GConfig& mutable_config = GConfig::Instance();
  // A zero wait only checks whether app info (including the space needed) is already here. If it
  // is not, a callback is registered that only posts a message, and the space line is rebuilt
  // later on the UI thread in OnPosted.
  if (!mutable_config.WaitAppInfo(std::chrono::milliseconds(0))) {
    // A late answer re-runs the space line here, on the UI thread.
    ui::Poster post = poster();
    // The poster is captured by value, so the callback never touches window members from the
    // thread that delivers the app info.
    mutable_config.WhenAppInfoArrives([post]() mutable { post.Post(kAppInfoReadyMessage, 0); });
  }
  MarkControlsReady();
}

void InstallWindow::OnInstallState(const InstallNotifyRecord& record) {
  // Called off the UI thread. The record is copied into a posted message, and a failed post means
  // the window's loop is gone.
  if (!poster_.Post(kInstallStateMessage, record)) {
    // Also the store's check results, as often as it sends them.
    static base::LogBurst burst("install state dropped: window gone");
    LOG_BURST(burst, "install state {} dropped: window gone", record.state);
  }
}

void InstallWindow::OnAppInstallState(const InstallerAppInstallState& state) {
  poster_.Post(kAppInstallStateMessage, state);
}

void InstallWindow::OnPosted(ui::PostedMessage& m) {
  if (m.id == kInstallStateMessage) {
    // Get returns null if the payload type does not match the id, and such a message is ignored.
    if (auto* record = m.Get<InstallNotifyRecord>()) OnInstallCtrl(*record);
  } else if (m.id == kAppInstallStateMessage) {
    if (auto* state = m.Get<InstallerAppInstallState>()) OnAppInstallCtrl(*state);
  } else if (m.id == kStoreExitedMessage) {
    OnStoreExited();
  } else if (m.id == kAppInfoReadyMessage) {
    // The install thread reads the configuration once it runs.
    if (install_started_) return;
    GConfig& config = GConfig::Instance();
    // ListDisks runs before SetUpSpaceLine so the free-space figures match the newly known
    // requirement.
    if (!config.WaitAppInfo(std::chrono::milliseconds(0))) return;
    config.ListDisks();
    LOG("app info arrived; space needed {}", config.disk_space_required);
    SetUpSpaceLine();
  }
}

// Only the child-installer close message is handled. The install is marked complete first so
// leaving is not treated as a failure.
void InstallWindow::OnCrossProcessMessage(uint32_t msg, int64_t, int64_t) {
  if (msg != kChildInstallerCloseMessage) return;
  LOG("recieve child installer msg. delay exit");
  if (install_) install_->SetComplete();
  // The exit waits a second without blocking the loop.
  if (close_btn_) SetTimer(close_btn_, kChildCloseTimerId, kChildCloseDelayMs);
  else Exit();
}

// Runs on the UI thread for each posted install record. States not listed change nothing.
void InstallWindow::OnInstallCtrl(const InstallNotifyRecord& record) {
  switch (static_cast<InstallProgressState>(record.state)) {
    case InstallProgressState::Downloading:
    case InstallProgressState::Installing: {
      auto view = ProgressViewOf(record, progress_share_, action_verb_);
      if (record.state == static_cast<int32_t>(InstallProgressState::Installing)) {
        LOG("set progress {} {} {}", 100, progress_share_, progress_share_ * 100);
      }
      // view is always engaged here because ProgressViewOf returns a value for both Downloading
      // and Installing.
      if (installing_precent_label_) installing_precent_label_->SetText(view->text);
      if (installing_progress_) installing_progress_->SetValue(view->value);
      break;
    }
    case InstallProgressState::InstallStart:
      SetBusy(true);
      break;
    case InstallProgressState::Installed:
      SetBusy(false);
      break;
    case InstallProgressState::Complete:
      SetBusy(false);
      InstallComplete();
      break;
    case InstallProgressState::EnvCheckPassed:
    case InstallProgressState::EnvCheckCanceled:
    case InstallProgressState::EnvCheckTimeout:
    case InstallProgressState::EnvCheckFailed:
      OnEnvironmentCheckState(record);
      break;
    case InstallProgressState::Error:
    case InstallProgressState::Canceled:
      FailurePath();
      break;
    default:
      break;
  }
}

// The failure text replaces the progress line in red, and the error is reported before any box or
// exit. If bit 8 of ctrl_flags is clear and a display exists, the window stays open showing the
// failure until the user closes it.
void InstallWindow::FailurePath() {
  SetBusy(false);
  const GConfig& config = GConfig::Instance();
  if (installing_precent_label_) {
    installing_precent_label_->SetText(FailureText(config.install_ui, config.error_code));
    installing_precent_label_->SetTextColour(kFailureRed);
  }
  ReportInstallError({});
  if (config.ctrl_flags & 8) {
    TinyMessageBoxParams params = BoxParams("install_failed_card");
    params.title = fmt::format("{}安装失败", window_title());
    params.content = "请重新安装";
    params.confirm_text = "取消安装";
    ShowTinyMessageBox(params);
    // An update or repair keeps the product that was there before.
    if (UninstallsOnLeave()) ExitAndUninstall();
    else Exit();
  } else if (!loop().interactive()) {
    // Nobody can close a window without a display: the failure ends the run.
    LOG("no display: install failed, window closes");
    Exit();
  }
}

void InstallWindow::LaunchStoreAndExit() {
  // The store is launched unless pullup_type is explicitly 0; the run exits either way.
  if (GConfig::Instance().install_config.pullup_type.value_or(1) != 0) LaunchMarketAfterInstall();
  Exit();
}

// Records the start card and its exposure time, then either starts installing at once (auto mode,
// a continued run with continue_count > 0, or no display) or shows the start card and waits for
// the install button.
void InstallWindow::ShowStartUI() {
  GConfig& config = GConfig::Instance();
  current_card_ = kStartCard;
  current_card_legacy_ = auto_install_;
  window_events::CardExposure(true, kStartCard, auto_install_);
  start_card_time_ = SteadyNowNs();
  if (config.use_outer_resource && GConfig::HasTargetApp()) SetOuterIcon();
  if (auto_install_ || config.continue_count > 0) {
    StartInstall();
    return;
  }
  if (!loop().interactive()) {
    // Nobody can click the install button of a window without a display.
    LOG("no display: install starts without the button");
    StartInstall();
    return;
  }
  ShowAppIdentity();
  // With the product already installed, the expand controls are hidden, so the custom card cannot
  // be reached.
  if (GConfig::IsProductInstalled()) {
    if (expand_label_) expand_label_->SetVisible(false);
    if (expand_btn_) expand_btn_->SetVisible(false);
  }
  // Sets the install button's enabled state from the agreement checkbox as it is now.
  OnAuthorizeChanged(Selected(authorize_option_));
  if (install_start_card_) install_start_card_->SetVisible(true);
  if (custom_install_card_) custom_install_card_->SetVisible(false);
  InvalidateLayout();  // publishes the card
}

void InstallWindow::SetOuterIcon() {
  // The icon file is looked up per app id. An empty path or a failed load only logs, and the
  // window keeps its default icon.
  const std::string ico =
      GetInstallerResPath(GConfig::Instance().install_config.app_id.value_or(""), "app.ico");
  if (!ico.empty() && SetIconFile(platform::winpath::ToHostOrInvalid(ico))) {
    LOG("try set outer icon");
  } else {
    LOG("try load outer icon failed");
  }
}

void InstallWindow::ShowAppIdentity() {
  // Without a target app the product logo shows; otherwise the app card shows the window title as
  // the app name.
  if (!GConfig::HasTargetApp()) {
    if (main_logo_card_) main_logo_card_->SetVisible(true);
    if (app_logo_card_) app_logo_card_->SetVisible(false);
    return;
  }
  if (main_logo_card_) main_logo_card_->SetVisible(false);
  if (app_logo_card_) app_logo_card_->SetVisible(true);
  if (app_install_name_label_) app_install_name_label_->SetText(window_title());
  if (app_install_tips_label_) {
    app_install_tips_label_->SetText(fmt::format("安装{}，在电脑端使用{}", "科文掌玩云舟", window_title()));
  }
}

// Handles only the listed from/to pairs. Any other pair just records the new card and repaints.
// Leaving the start card reports its exposure with the legacy flag passed in.
void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool legacy) {
  if (from == to) return;
  const GConfig& config = GConfig::Instance();
  // Shared by both routes into installing: hides the start content, shows the installing card, and
  // starts the carousel timer that OnControlNotify advances.
  auto to_installing = [&] {
    if (main_display_card_) main_display_card_->SetVisible(false);
    if (install_start_card_) install_start_card_->SetVisible(false);
    if (installing_display_card_) installing_display_card_->SetVisible(true);
    if (installing_card_) installing_card_->SetVisible(true);
    ShowFirstCarouselImage();
    if (installing_card_) SetTimer(installing_card_, kCarouselTimerId, kCarouselPeriodMs);
    window_events::CardExposure(false, kStartCard, legacy);
  };
  // The custom card needs a taller window, sized by CustomCardHeight, and an arrow pointing up to
  // collapse it.
  if (from == kStartCard && to == kCustomCard) {
    Resize({kWidth, CustomCardHeight(config.disk_space_required, config.ctrl_flags)});
    if (main_card_) main_card_->SetBkImage("img/bkg_custom_install.png");
    SetExpandArrow("up");
    if (custom_install_card_) custom_install_card_->SetVisible(true);
    window_events::CardExposure(true, kCustomCard, false);
  } else if (from == kCustomCard && to == kStartCard) {
    Resize({kWidth, kHeight});
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    SetExpandArrow("down");
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    window_events::CardExposure(false, kCustomCard, false);
  } else if (from == kStartCard && to == kInstallingCard) {
    to_installing();
    window_events::CardExposure(true, kInstallingCard, false);
  } else if (from == kCustomCard && to == kInstallingCard) {
    Resize({kWidth, kHeight});
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    to_installing();
    window_events::CardExposure(false, kCustomCard, false);
    window_events::CardExposure(true, kInstallingCard, false);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    if (installing_card_) KillTimer(installing_card_, kCarouselTimerId);
    window_events::CardExposure(false, kInstallingCard, false);
    current_card_ = kCompleteCard;
    current_card_legacy_ = true;
    window_events::CardExposure(true, kCompleteCard, true);
    if (GConfig::Instance().install_action != 1) CreateLinks();
    LaunchStoreAndExit();
    return;
  }
  current_card_ = to;
  current_card_legacy_ = false;
  InvalidateLayout();
}

void InstallWindow::SetExpandArrow(const std::string& direction) {
  if (!expand_btn_) return;
  expand_btn_->SetNormalImage("img/expand_" + direction + "_btn_normal.png");
  expand_btn_->SetHotImage("img/expand_" + direction + "_btn_hover.png");
  expand_btn_->SetPushedImage("img/expand_" + direction + "_btn_hover.png");
}

// install_started_ makes this run at most once, whether it comes from the button, auto mode or the
// no-display path. The card switches before the thread starts, so progress records land on the
// installing card.
void InstallWindow::StartInstall() {
  if (install_started_) return;
  install_started_ = true;
  SwitchCard(current_card_, kInstallingCard, auto_install_);
  GConfig& config = GConfig::Instance();
  if (!install_) {
    // With no install object, an installed product on client type 1 is refused with a box.
    // Otherwise Installing and Complete records are posted, and handling them in order carries the
    // window to the complete card.
    if (GConfig::IsProductInstalled() && GetClientType() == 1) {
      TinyMessageBoxParams params = BoxParams("lite_version_refuse_card");
      params.title = "环境检测不支持";
      params.content = "当前设备无法运行软件，期待您再次回来";
      ShowTinyMessageBox(params);
      Exit();
      return;
    }
    InstallNotifyRecord installing;
    installing.state = static_cast<int32_t>(InstallProgressState::Installing);
    OnInstallState(installing);
    InstallNotifyRecord complete;
    complete.state = static_cast<int32_t>(InstallProgressState::Complete);
    OnInstallState(complete);
    return;
  }
  // The edit box text, possibly typed by the user, becomes the install directory, and the data and
  // download folders are derived from it before the thread reads the config.
  if (install_path_edit_) config.default_install_directory = install_path_edit_->text();
  DerivedFolders folders = DeriveFolders(config.default_install_directory);
  config.default_data_directory = folders.data;
  config.download_directory = folders.download;
  InstallConfig& c = config.install_config;
  c.create_desktop_link = Selected(desktop_link_option_) ? 1 : 0;
  c.create_start_menu_link = Selected(start_menu_option_) ? 1 : 0;
  c.auto_start_market = Selected(auto_start_option_) ? 1 : 0;
  if (config.install_ui == 1) {
    // The handle is narrowed to int32_t for the state message.
    SendInstallerState("start_install", config.sdk_product, static_cast<int32_t>(handle()));
  }
  StartInstallThread();
  // The three link fields were just set above, so dereferencing them here is always valid.
  window_events::Click(kStartCard, "install_btn",
                       {{"setup_create_start_menu_link", Flag(*c.create_start_menu_link != 0)},
                        {"setup_create_desktop_link", Flag(*c.create_desktop_link != 0)},
                        {"setup_auto_start_market", Flag(*c.auto_start_market != 0)}});
  // Time on the start card in milliseconds: for example, 2,500,000,000 ns gives 2500.
  ReportInstallerStage(4, false, 0, (SteadyNowNs() - start_card_time_) / 1000000);
  DiskInfo disk = GetDirectoryDiskInfo(config.default_install_directory);
  // The chosen disk is flagged as recommended when its root equals the recommended root.
  window_events::InstallToDisk(disk.root, disk.ssd, disk.enough, disk.root == config.recommended_disk_root,
                               c.app_id.value_or(""), disk.total);
}

// Timers are told apart by id. For the carousel and delayed-close timers the sender is checked as
// well, since each was set on a specific control.
void InstallWindow::OnControlNotify(const ui::Notification& n) {
  if (n.type == ui::kTimer) {
    if (n.wparam == kDiskSpaceTimerId) RefreshDiskSpace();
    if (n.wparam == kCarouselTimerId && n.sender == installing_card_) ShowCarouselImage(carousel_index_ + 1);
    if (n.wparam == kChildCloseTimerId && n.sender == close_btn_) {
      KillTimer(close_btn_, kChildCloseTimerId);
      Exit();
    }
    return;
  }
  if (n.type != ui::kClick || !n.sender) return;
  ui::Control* s = n.sender;
  for (unsigned i = 0; i < std::size(carousel_btns_); ++i) {
    if (carousel_btns_[i] && s == carousel_btns_[i]) {
      ShowCarouselImage(i);
      return;
    }
  }
  if (s == close_btn_) {
    RequestClose();
  } else if (s == mini_btn_) {
    window_events::Click(current_card_, "mini_btn");
    Minimize();
  } else if (s == install_btn_) {
    // The button is disabled before StartInstall so a second click cannot arrive while the card
    // switches.
    install_btn_->SetEnabled(false);
    StartInstall();
  } else if (s == agreement_label_) {
    OpenUserAgreement();
  } else if (s == policy_label_) {
    OpenPrivacyPolicy();
  } else if (s == expand_btn_ || s == expand_label_) {
    window_events::Click(kStartCard, "expand_btn");
    // The expand control toggles between the start and custom cards, using current_card_ as the
    // current state.
    SwitchCard(current_card_, current_card_ == kStartCard ? kCustomCard : kStartCard, false);
  } else if (s == browse_btn_) {
    OnClickButtonBrowse();
  } else if (s == authorize_option_) {
    OnAuthorizeClick();
  } else if (s == start_menu_option_) {
    OnOptionClick(start_menu_option_, "start_menu_option");
  } else if (s == desktop_link_option_) {
    OnOptionClick(desktop_link_option_, "desktop_link_option");
  } else if (s == auto_start_option_) {
    OnOptionClick(auto_start_option_, "auto_start_option");
  } else if (s == feedback_icon_ || s == feedback_label_) {
    FeedbackGroup group = feedback_group();
    ShowFeedbackTipBox(handle(), current_card_, group);
    window_events::Click(kInstallingCard, s == feedback_icon_ ? "feedback_icon" : "feedback_label");
  }
}

void InstallWindow::OnAuthorizeClick() {
  // The click is handled while Selected still reports the old state, so the new value is its
  // opposite; the same holds in OnOptionClick.
  const bool authorized = !Selected(authorize_option_);
  GConfig::Instance().authorize_checked = authorized;
  OnAuthorizeChanged(authorized);
  window_events::Click(kStartCard, "authorize_option", {{"setup", Flag(authorized)}});
}

void InstallWindow::OnAuthorizeChanged(bool authorized) {
  // For the listed app ids the button also needs disk_space_enough_, which ApplySpaceColour keeps
  // current; all other apps only need the agreement.
  if (ButtonWaitsForSpace(GConfig::Instance().install_config.app_id)) {
    UpdateInstallButton(authorized && disk_space_enough_);
  } else {
    UpdateInstallButton(authorized);
  }
}

void InstallWindow::UpdateInstallButton(bool enabled) {
  // Once the installing or complete card is up, the install button is left alone.
  if (current_card_ != kStartCard && current_card_ != kCustomCard) return;
  ApplyInstallButtonState(enabled);
  const GConfig& config = GConfig::Instance();
  // The text is shifted for target-app installs unless the source trace matches the one excluded
  // value.
  if (install_btn_ && GConfig::HasTargetApp() && config.install_config.source_trace.value_or("") != "PcbccSdk") {
    install_btn_->text_padding = {25, 0, 0, 0};
    install_btn_->NeedPaint();
  }
}

void InstallWindow::ApplyInstallButtonState(bool enabled) {
  if (!install_btn_) return;
  // The images are set only on the first call; later calls only change the enabled state and
  // colours.
  if (!button_images_set_) {
    const std::string normal = ChooseSkinImage("img/main_app_btn_normal.png", "img/main_btn_normal.png");
    const std::string hot = ChooseSkinImage("img/main_app_btn_hover.png", "img/main_btn_normal.png");
    const std::string disabled = ChooseSkinImage("img/main_app_btn_disable.png", "img/main_btn_disable.png");
    install_btn_->SetDisabledImage(disabled);
    install_btn_->SetNormalImage(normal);
    install_btn_->SetHotImage(hot);
    install_btn_->SetPushedImage(hot);
    button_images_set_ = true;
  }
  install_btn_->SetEnabled(enabled);
  install_btn_->SetTextColour(0xFFFFFFFF);
  install_btn_->disabled_text_colour = 0xFFFF9595;
}

void InstallWindow::OnOptionClick(ui::Option* option, const char* element) {
  const bool value = !Selected(option);
  GConfig& config = GConfig::Instance();
  InstallConfig& c = config.install_config;
  if (option == start_menu_option_) c.create_start_menu_link = value ? 1 : 0;
  if (option == desktop_link_option_) {
    c.create_desktop_link = value ? 1 : 0;
    config.desktop_link_toggled = true;
  }
  if (option == auto_start_option_) c.auto_start_market = value ? 1 : 0;
  window_events::Click(kCustomCard, element, {{"setup", Flag(value)}});
}

// Called from OnInit and again when app info arrives, so the labels are bound again each time. The
// disk timer is started once, guarded by disk_timer_started_. With no space requirement the whole
// space row is hidden.
void InstallWindow::SetUpSpaceLine() {
  const GConfig& config = GConfig::Instance();
  const std::string directory = config.default_install_directory;
  need_space_label_ = Bind<ui::Label>("need_space_label");
  left_space_label_ = Bind<ui::Label>("left_space_label");
  space_info_layout_ = Bind<ui::Container>("space_info_layout");
  if (config.disk_space_required > 0 && need_space_label_ && left_space_label_) {
    if (!disk_timer_started_) {
      SetTimer(left_space_label_, kDiskSpaceTimerId, kDiskSpacePeriodMs);
      disk_timer_started_ = true;
    }
    if (space_info_layout_) space_info_layout_->SetVisible(true);
    need_space_label_->SetText("所需剩余空间" + FormatSize(config.disk_space_required));
    left_space_label_->SetText(FormatLeftSpaceText(directory));
    ApplySpaceColour(directory);
    // Rechecks the install button now that disk_space_enough_ may have changed.
    OnAuthorizeChanged(Selected(authorize_option_));
  } else if (space_info_layout_) {
    space_info_layout_->SetVisible(false);
  }
  disk_label_ = Bind<ui::Label>("disk_label");
  if (disk_label_) {
    // The SSD/HDD tag uses a wider left padding for "SSD".
    const bool ssd = GetDirectoryDiskInfo(directory).ssd;
    disk_label_->SetText(ssd ? "SSD" : "HDD");
    disk_label_->text_padding = ssd ? ui::Edges{8, 0, 0, 3} : ui::Edges{4, 0, 0, 3};
    disk_label_->NeedPaint();
  }
}

void InstallWindow::ApplySpaceColour(const std::string& directory) {
  const uint64_t free = GetDirectoryDiskInfo(directory).free;
  // Equal free and required space counts as enough. For example, 10 GB free against 10 GB needed
  // gives grey text and an enabled button.
  disk_space_enough_ = free >= GConfig::Instance().disk_space_required;
  if (left_space_label_) left_space_label_->SetTextColour(disk_space_enough_ ? kSpaceGrey : kSpaceRed);
}

std::string InstallWindow::FormatLeftSpaceText(const std::string& directory) const {
  const uint64_t free = GetDirectoryDiskInfo(directory).free;
  // Uses the same boundary as ApplySpaceColour: the first label only when required exceeds free.
  if (GConfig::Instance().disk_space_required > free) return "剩余" + FormatSize(free);
  return "可用空间" + FormatSize(free);
}

void InstallWindow::RefreshDiskSpace() {
  GConfig& config = GConfig::Instance();
  // Disk info is refreshed on each tick even while the space row is hidden. The labels update only
  // when the row is visible and the controls exist.
  config.RefreshDiskInfo();
  if (!space_info_layout_ || !left_space_label_ || !authorize_option_ || !space_info_layout_->IsVisibleInTree()) return;
  left_space_label_->SetText(FormatLeftSpaceText(install_directory_));
  ApplySpaceColour(install_directory_);
  OnAuthorizeChanged(Selected(authorize_option_));
}

DiskInfo InstallWindow::GetDirectoryDiskInfo(const std::string& directory) const {
  const GConfig& config = GConfig::Instance();
  if (directory.empty()) LOG("install_directory empty!");
  // A disk matches on the first character alone, the drive letter, compared case-sensitively. For
  // example, "D:\Games" matches a root starting with 'D'.
  for (const DiskInfo& disk : config.disk_infos) {
    if (!disk.root.empty() && !directory.empty() && disk.root[0] == directory[0]) return disk;
  }
  LOG("not found in disk_info_list. install_directory:{}", directory);
  // With no listed disk, the figures are queried for the drive letter. If the query fails, total
  // and free stay at their defaults and enough is computed from those.
  DiskInfo info;
  info.root = directory;
  if (!directory.empty()) {
    if (auto space = platform::DriveSpaceOf(directory[0])) {
      info.total = space->total;
      info.free = space->available;
    }
  }
  info.system = IsOnSystemDrive(directory);
  info.ssd = IsSsd(directory);
  info.usb = IsUsbDisk(directory);
  info.enough = info.free >= config.disk_space_required;
  return info;
}

void InstallWindow::OnClickButtonBrowse() {
  window_events::Click(kCustomCard, "browse_btn");
  // Only one chooser at a time: further clicks while it is open are ignored.
  if (folder_picker_) return;  // one chooser at a time
  // The chooser runs beside the window, which keeps answering meanwhile.
  folder_picker_ = platform::FolderPicker::Start();
  if (!folder_picker_) {
    LOG("folder picker cannot start");
    return;
  }
  // The chooser's output is read when its descriptor becomes readable, so the loop keeps running.
  loop().WatchFd(this, folder_picker_->fd(), [this] { OnFolderPickerOutput(); });
}

void InstallWindow::OnFolderPickerOutput() {
  if (!folder_picker_ || !folder_picker_->ReadReady()) return;
  // The watch is removed and ownership moved out before ChooseFolder, so folder_picker_ is already
  // null and a new browse can start even if ChooseFolder shows a box.
  loop().UnwatchFd(folder_picker_->fd());
  std::unique_ptr<platform::FolderPicker> picker = std::move(folder_picker_);
  std::optional<std::string> picked = picker->Result();
  if (picked) ChooseFolder(*picked);
}

void InstallWindow::OnClosed() {
  // Removes the watch so the loop never calls back into a closed window.
  if (!folder_picker_) return;
  loop().UnwatchFd(folder_picker_->fd());
  folder_picker_.reset();  // an open chooser goes with the window
}

void InstallWindow::ChooseFolder(const std::string& picked) {
  // Only drive-letter paths of the form "X:…" within the length limit are accepted; anything else
  // is dropped silently.
  if (picked.size() < 2 || picked.size() > platform::kMaxPickedPath || picked[1] != ':') return;
  std::error_code ec;
  const std::filesystem::path host = platform::winpath::ToHostOrInvalid(picked);
  // A missing folder is created. If that fails, the pick is ignored. The creation happens before
  // the drive check, so a folder on a rejected drive may still be created.
  if (!std::filesystem::is_directory(host, ec) && !std::filesystem::create_directories(host, ec)) return;
  const std::string directory = platform::winpath::Join(picked, "PlayHarbor");
  // Only NTFS or ReFS drives change the install directory. On any other drive a warning box shows
  // and the earlier path stays.
  if (IsNtfsOrRefsDrive(picked[0])) {
    if (install_path_edit_) install_path_edit_->SetText(directory);
    install_directory_ = directory;
    // The free-space line and the SSD/HDD tag follow the newly chosen directory.
    RefreshDiskSpace();
    if (disk_label_) disk_label_->SetText(GetDirectoryDiskInfo(install_directory_).ssd ? "SSD" : "HDD");
    return;
  }
  TinyMessageBoxParams params = BoxParams("removeable_tip_card");
  params.title = "安装建议";
  params.content = fmt::format(
      "该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
      picked[0]);
  params.confirm_text = "确定";
  ShowTinyMessageBox(params);
}

// Both front ends are registered for install notifications before being returned. Only the window
// front end also fetches the feedback config.
std::shared_ptr<FrontEnd> CreateInstallerFrontEnd(bool silent) {
  if (silent) {
    auto front_end = std::make_shared<InstallSilent>();
    IInstallNotify::InitIpc(front_end);
    return front_end;
  }
  auto window = std::make_shared<InstallWindow>();
  IInstallNotify::InitIpc(window);
  window->StartFeedbackConfigFetch();
  return window;
}
