// The feedback box of the install window: join the messenger group or open
// the support page, with or without a diagnosis of this machine. An
// analytics card ("install_feedback_tip_card"). Results: 1 after joining
// the group, 2 after the support page, 8 closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/window.h"
#include "wrapper/box_services.h"

class FeedbackTipBox : public ui::Window {
 public:
  static constexpr const char* kCardId = "install_feedback_tip_card";

  // Reports the card's exposure at once (and its end when destroyed).
  FeedbackTipBox(std::string source_card_id, std::shared_ptr<BoxServices> services,
                 ui::Loop& loop = ui::Loop::Current());
  ~FeedbackTipBox() override;

  // Creates the window owned by `parent` with the caller's group. False
  // when the skin has no usable layout.
  bool Build(ui::WindowHandle parent, const FeedbackGroup& group);

 protected:
  void OnInit() override;
  void Notify(const ui::Notification& n) override;

 private:
  velmars_report::ParamMap SetupParam() const;

  ui::Button* close_btn_ = nullptr;
  ui::Button* joinchirp_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
  FeedbackGroup feedback_group_;
  std::string source_card_id_;
  std::shared_ptr<BoxServices> services_;
};

// Builds the box, runs it modally on the calling thread, returns its result
// (8 at once without a user to answer).
int ShowFeedbackTipBox(ui::WindowHandle parent, std::string_view source_card_id, const FeedbackGroup& group);
