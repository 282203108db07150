/*
 * Shared part of the install window. The window and a detached thread share only a FeedbackState.
 * The thread stores the fetched group, then waits until the controls are ready or the window is
 * gone, and posts kConfigReadyMessage only in the first case. Exit hides and closes directly on
 * the UI thread and through poster_ from other threads, so BindControls, which sets poster_, has
 * to run first. The close guard works through busy_, close_btn_ and a one-shot timer.
 */
#include "platform/thread.h"
#include "wrapper/install_ui.h"

#include <condition_variable>
#include <cstdio>

#include "boot/front_end.h"
#include "boot/initialize.h"
#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "foundation/product_services.h"
#include "foundation/strings.h"
#include "global_config/g_config.h"
#include "network/recall_fetcher.h"
#include "platform/settings.h"
#include "platform/url_opener.h"
#include "tool/auto_continue_install.h"
#include "tool/cancel_install.h"
#include "tool/launch_market.h"
#include "wrapper/window_events.h"

// Every field is read and written under `mutex`; `poster` is copied in by MarkControlsReady so the
// thread can post without touching the window.
struct InstallUI::FeedbackState {
  std::mutex mutex;
  std::condition_variable cv;
  FeedbackGroup group;
  bool controls_ready = false;
  bool gone = false;
  ui::Poster poster;
};

namespace {

constexpr char kDefaultTitle[] = "科文掌玩云舟";

std::string TitleOfConfig() {
  const std::string name = GConfig::Instance().install_config.display_name.value_or("");
  // A missing or empty display_name gives the default title.
  return name.empty() ? kDefaultTitle : name;
}

void OpenWebPage(const std::string& url) {
  // A nonzero error is only logged; there is no retry.
  if (uint32_t error = platform::OpenWebUrl(url); error != 0) LOG("open web page {} failed: {}", url, error);
}

}  // namespace

InstallUI::InstallUI(ui::Loop& loop)
    : ui::Window(loop),
      window_title_(TitleOfConfig()),
      ui_thread_(std::this_thread::get_id()),
      feedback_(std::make_shared<FeedbackState>()) {
  // Boxes opened before the fetch finishes offer the built-in group.
  feedback_->group = BuiltInFeedbackGroup();
}

InstallUI::~InstallUI() {
  {
    std::lock_guard<std::mutex> lock(feedback_->mutex);
    // Setting gone under the lock wakes the waiting thread so that it posts nothing; the thread
    // keeps the state alive through its own copy.
    feedback_->gone = true;
  }
  feedback_->cv.notify_all();
}

void InstallUI::StartFeedbackConfigFetch() {
  std::shared_ptr<FeedbackState> state = feedback_;
  platform::Thread([state] {
    network::ChirpGroupCfg cfg = network::FetchChirpGroupCfg("");
    std::unique_lock<std::mutex> lock(state->mutex);
    state->group = {std::move(cfg.chirp_number), std::move(cfg.chirp_group_link)};
    // The wait releases the mutex. The post happens only after MarkControlsReady, so the window
    // handles the message with its controls bound.
    state->cv.wait(lock, [&] { return state->controls_ready || state->gone; });
    if (!state->gone) state->poster.Post(kConfigReadyMessage, 0);
  }).detach();
}

void InstallUI::MarkControlsReady() {
  {
    std::lock_guard<std::mutex> lock(feedback_->mutex);
    feedback_->poster = poster();
    feedback_->controls_ready = true;
  }
  feedback_->cv.notify_all();
}

FeedbackGroup InstallUI::feedback_group() const {
  std::lock_guard<std::mutex> lock(feedback_->mutex);
  // Returned as a copy under the lock because the fetch thread may write the group at the same
  // time.
  return feedback_->group;
}

void InstallUI::BindControls() {
  main_card_ = Find<ui::Container>("main_card");
  close_btn_ = Find<ui::Button>("close_btn");
  install_start_card_ = Find<ui::Container>("install_start_card");
  install_btn_ = Find<ui::Button>("install_btn");
  authorize_option_ = Find<ui::Option>("authorize_option");
  agreement_label_ = Find<ui::Button>("agreement_label");
  policy_label_ = Find<ui::Button>("policy_label");
  installing_card_ = Find<ui::Container>("installing_card");
  installing_precent_label_ = Find<ui::Label>("installing_precent_label");
  installing_progress_ = Find<ui::Progress>("installing_progress");
  // Exit uses poster_ from other threads; before this line it is default-constructed.
  poster_ = poster();
  // Needs a nonzero auto_authorize (absent counts as 0) and a bound option.
  if (GConfig::Instance().install_config.auto_authorize.value_or(0) != 0 && authorize_option_) {
    authorize_option_->Select(true, true);
    UpdateInstallButton(true);
  }
  if (GConfig::IsProductInstalledNotFully()) {
    // Shows a 50.00% placeholder with an empty name for a product that is only partly installed.
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format("{:.2f}% 正在下载{}，请稍候...", 50.0, ""));
    if (installing_progress_) installing_progress_->SetValue(50);
  }
}

void InstallUI::Notify(const ui::Notification& n) {
  OnControlNotify(n);
  // Every notification goes to OnControlNotify first. Only the guard timer on close_btn_ restores
  // the button and clears busy_, and killing the timer makes it fire once.
  if (n.type == ui::kTimer && n.sender && n.sender == close_btn_ && n.wparam == kCloseGuardTimerId) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    busy_ = false;
    KillTimer(close_btn_, kCloseGuardTimerId);
  }
}

void InstallUI::SetBusy(bool b) {
  if (close_btn_) {
    close_btn_->SetVisible(!b);
    close_btn_->SetEnabled(!b);
  }
  busy_ = b;
  // Starts at most one guard per window; after it has fired, a new SetBusy(true) hides the button
  // with no timer to lift it.
  if (b && !close_guard_started_) {
    int64_t period = kCloseGuardPerComponentMs;
    // For example, 3 components give 60000 ms; an empty list gives 0 ms; no install object gives
    // 20000 ms.
    if (install_) period *= static_cast<int64_t>(install_->components().size());
    // Without close_btn_ there is no timer, yet the guard still counts as started, so busy_ stays
    // set until SetBusy(false).
    if (close_btn_) SetTimer(close_btn_, kCloseGuardTimerId, static_cast<int>(period));
    close_guard_started_ = true;
  }
}

bool InstallUI::OnCloseRequest() {
  RequestClose();
  // Returning false refuses the window manager's close; RequestClose and Exit close the window
  // themselves.
  return false;  // Exit closes the window itself
}

void InstallUI::RequestClose() {
  if (busy_) return;
  // After Exit, close with 1 without asking.
  if (exiting()) {
    Close(1);
    return;
  }
  // The click is reported before the box opens, even if the quit is then cancelled.
  window_events::Click(current_card_, "close_btn");
  if (!ConfirmQuit(current_card_)) return;
  const bool uninstall = UninstallsOnLeave();
  if (uninstall) LOG("on close. try do uninstall");
  // A started app install goes back to the store through LaunchMarketInstallApp(false) before
  // leaving.
  if (app_install_started_) {
    LaunchMarketInstallApp(false);
    app_install_started_ = false;
  }
  if (uninstall) ExitAndUninstall();
  else Exit();
}

bool InstallUI::UninstallsOnLeave() {
  // For example, ctrl_flags 12 has bit 8 set, so a product that is not installed is uninstalled on
  // leave.
  return !GConfig::IsProductInstalled() && (GConfig::Instance().ctrl_flags & 8) != 0;
}

void InstallUI::ExitAndUninstall() {
  // Set before Exit, which clears it with exchange, so the uninstall runs at most once.
  uninstall_after_exit_ = true;
  Exit();
}

bool InstallUI::ConfirmQuit(const std::string& card) {
  const GConfig& config = GConfig::Instance();
  std::string product = kDefaultTitle;
  // Bit 4 uses display_name, possibly empty; otherwise the fixed default title, not window_title_.
  if (config.ctrl_flags & 4) product = config.install_config.display_name.value_or("");
  TinyMessageBoxParams params = BoxParams("quit_install_card");
  params.source_card_id = card;
  params.title = "退出安装";
  params.content = fmt::format("确定要退出安装{}程序吗？", product);
  params.confirm_text = "退出";
  params.cancel_text = "取消";
  // Only result 1 confirms; a cancel or any other result keeps the window.
  return ShowTinyMessageBox(params) == 1;
}

TinyMessageBoxParams InstallUI::BoxParams(const std::string& card_id) const {
  FeedbackGroup group = feedback_group();
  TinyMessageBoxParams params;
  params.parent = handle();
  params.card_id = card_id;
  params.source_card_id = current_card_;
  params.feedback_number = group.chirp_number;
  params.feedback_link = group.chirp_group_link;
  return params;
}

void InstallUI::OpenUserAgreement() {
  window_events::Click("install_start_card", "terms_label");
  OpenWebPage("https://" + platform::GetSettings().web_host + "/zwyz/webapp4/user_pact.html");
}

void InstallUI::OpenPrivacyPolicy() {
  window_events::Click("install_start_card", "terms_label");
  platform::Settings settings = platform::GetSettings();
  OpenWebPage("https://" + settings.privacy_host + "/document/preview/" + settings.privacy_document_id);
}

std::string InstallUI::FormatSize(uint64_t b) {
  // Binary thresholds. For example, 512 gives "512.00 B", 1536 gives "1.50 KB" and 1048576 gives
  // "1.00 MB".
  constexpr uint64_t kKB = 1ULL << 10, kMB = 1ULL << 20, kGB = 1ULL << 30, kTB = 1ULL << 40;
  double value = static_cast<double>(b) / static_cast<double>(kKB);
  const char* unit = "KB";
  if (b >= kTB) {
    value = static_cast<double>(b) / static_cast<double>(kTB);
    unit = "TB";
  } else if (b >= kGB) {
    value = static_cast<double>(b) / static_cast<double>(kGB);
    unit = "GB";
  } else if (b >= kMB) {
    value = static_cast<double>(b) / static_cast<double>(kMB);
    unit = "MB";
  } else if (b < kKB) {
    value = static_cast<double>(b);
    unit = "B";
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f %s", value, unit);
  return buffer;
}

bool InstallUI::IsMainVersionNewEnough() {
  if (!GConfig::IsProductInstalled()) return true;
  // Equal counts as new enough.
  return CompareVersion(ProductEnv::Instance().GetMainVersion(), "3.0.91.0") >= 0;
}

void InstallUI::Exit() {
  // Checked once, so the hide and the close take the same route.
  const bool ui_thread = OnUiThread();
  if (ui_thread) Hide();
  else poster_.PostHide();
  GConfig& config = GConfig::Instance();
  // These steps run on every call.
  RemoveContinueInstallTask(config.install_json, config.continue_count, 1);
  ReleaseInstallerInstanceMutex(config.install_config.channel_id.value_or(0), config.install_action,
                                product::IsElevated());
  InstallWrapper::Exit();
  // exchange clears the flag, so repeated Exit calls uninstall at most once.
  if (uninstall_after_exit_.exchange(false)) {
    // The uninstaller must not race the install's own writes.
    if (install_running()) LOG("install still running; uninstall skipped");
    else Uninstall();
  }
  if (ui_thread) Close(1);
  else poster_.PostClose(1);
  // The end of exposure is reported on every call.
  window_events::CardExposure(false, current_card_, current_card_legacy_);
}
