// The installer's modal message box: title, text, up to two buttons, a
// close button and a feedback entry; an analytics card from opening to
// closing. Results: 1 confirm, 2 cancel, 8 closed.
#pragma once

#include <memory>
#include <string>

#include "boot/front_end.h"
#include "platform/ui/window.h"
#include "wrapper/box_services.h"

inline constexpr int kBoxConfirm = 1;
inline constexpr int kBoxCancel = 2;

class TinyMessageBox : public ui::Window {
 public:
  // Reports the card's exposure at once (and its end when destroyed).
  TinyMessageBox(std::string card_id, std::string source_card_id, std::shared_ptr<BoxServices> services,
                 ui::Loop& loop = ui::Loop::Current());
  ~TinyMessageBox() override;

  // Creates the window (caption BoxCaption(), owner `params.parent`) and
  // fills it from `params`: an empty confirm or cancel text hides that
  // button; a lone confirm button moves to the middle. False when the skin
  // has no usable layout.
  bool Build(const TinyMessageBoxParams& params);

  const FeedbackGroup& feedback_group() const { return feedback_group_; }

 protected:
  void OnInit() override;
  void Notify(const ui::Notification& n) override;

 private:
  void ReportClick(const char* element);

  ui::Button* close_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  std::string card_id_;
  std::string source_card_id_;
  FeedbackGroup feedback_group_;
  std::shared_ptr<BoxServices> services_;
};

// Builds the box, runs it modally on the calling thread and returns its
// result. Without a user to answer (no display) it returns 8 at once. This
// is the program's handler of ShowTinyMessageBox.
int ShowTinyMessageBoxWindow(const TinyMessageBoxParams& params);
