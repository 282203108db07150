// The window front end's shared part: a skinned window that is also the
// install frame. It binds the controls every installer window has, guards
// closing (refused while busy, until a guard timer lifts the refusal; a
// confirmed quit box otherwise), leaves through Exit from any thread, and
// keeps the feedback group the boxes offer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "boot/front_end.h"
#include "platform/ui/window.h"
#include "wrapper/box_services.h"
#include "wrapper/install_wrapper.h"

inline constexpr int kCloseGuardTimerId = 101010;
inline constexpr int kCloseGuardPerComponentMs = 20000;
inline constexpr uint32_t kConfigReadyMessage = 0x412;

class InstallUI : public ui::Window, public InstallWrapper {
 public:
  explicit InstallUI(ui::Loop& loop = ui::Loop::Current());
  ~InstallUI() override;

  // Starts the thread that fetches the feedback group, stores it and, once
  // the controls are bound, posts kConfigReadyMessage to the window. The
  // thread shares only a small state with the window, never the window
  // itself; a window that is gone gets nothing.
  void StartFeedbackConfigFetch();

  // Binds the ten shared controls; with auto_authorize selects the consent
  // and enables the install button; a half-installed product shows 50 %.
  void BindControls();

  // The close lock: hides and disables close_btn while `b`; the first lock
  // starts the guard timer (20 s per component of the install object,
  // 20 s without one, 0 ms for an empty list) that lifts it.
  void SetBusy(bool b);
  bool busy() const { return busy_; }

  // What a close request does (the close button, the window manager):
  // refused while busy; closes at once after Exit; otherwise asks with the
  // quit box and leaves through Exit when confirmed.
  void RequestClose();

  // The quit box for the card on show; true when confirmed.
  bool ConfirmQuit(const std::string& card);

  // Report the click of "terms_label" and open the page through the
  // `url_opener` setting, without waiting for it.
  void OpenUserAgreement();
  void OpenPrivacyPolicy();

  // "%.2f %s" with B, KB, MB, GB or TB.
  static std::string FormatSize(uint64_t bytes);
  // True when the product is not installed or its main version is at least
  // 3.0.91.0.
  static bool IsMainVersionNewEnough();

  // Every call: hide, remove the auto-continue task, release the instance
  // mutex, close with 1 and end the card's exposure; the frame's exit body
  // once per process. From another thread the window steps are posted to
  // the UI thread (a nested box then ends with 8).
  void Exit() override;

  // Whether leaving removes what this run installed: control bit 8 on a
  // first install (the product was not installed when the run began).
  static bool UninstallsOnLeave();

  const std::string& current_card() const { return current_card_; }
  const std::string& window_title() const { return window_title_; }
  FeedbackGroup feedback_group() const;

 protected:
  // A box owned by the window, opened from the card on show, offering the
  // feedback group.
  TinyMessageBoxParams BoxParams(const std::string& card_id) const;
  // The controls are bound: the feedback-config thread may post.
  void MarkControlsReady();
  // Exit, then the uninstaller. It starts only once Exit's body has stopped
  // the install and its thread has returned (the body waits a bounded
  // time); a run still going after that wait is left without uninstall.
  void ExitAndUninstall();
  virtual void UpdateInstallButton(bool) {}
  virtual void OnAuthorizeChanged(bool) {}
  virtual void OnControlNotify(const ui::Notification& n) = 0;
  virtual void OnAuthorizeClick() {}

  void Notify(const ui::Notification& n) override;
  bool OnCloseRequest() override;
  std::string CurrentCard() const override { return current_card_; }
  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

  ui::Container* main_card_ = nullptr;
  ui::Button* close_btn_ = nullptr;
  ui::Container* install_start_card_ = nullptr;
  ui::Button* install_btn_ = nullptr;
  ui::Option* authorize_option_ = nullptr;
  ui::Button* agreement_label_ = nullptr;
  ui::Button* policy_label_ = nullptr;
  ui::Container* installing_card_ = nullptr;
  ui::Label* installing_precent_label_ = nullptr;
  ui::Progress* installing_progress_ = nullptr;

  std::string current_card_;
  bool current_card_legacy_ = false;
  std::string window_title_;
  std::string action_verb_ = "安装";
  bool app_install_started_ = false;
  bool busy_ = false;
  bool close_guard_started_ = false;
  ui::Poster poster_;

 private:
  std::thread::id ui_thread_;
  std::atomic<bool> uninstall_after_exit_{false};
  struct FeedbackState;
  std::shared_ptr<FeedbackState> feedback_;
};
