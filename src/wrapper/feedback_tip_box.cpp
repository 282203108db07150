/*
 * A modal feedback box whose lifetime brackets its card exposure. The constructor reports "shown"
 * and the destructor reports the end, so the stack object in ShowFeedbackTipBox reports both even
 * when Build fails. OnInit binds the controls by name. Notify handles clicks: it closes with a
 * result, runs the feedback action through the services and reports the click.
 */
#include "wrapper/feedback_tip_box.h"

#include "foundation/logger.h"

FeedbackTipBox::FeedbackTipBox(std::string source_card_id, std::shared_ptr<BoxServices> services, ui::Loop& loop)
    : ui::Window(loop),
      feedback_group_(BuiltInFeedbackGroup()),
      source_card_id_(std::move(source_card_id)),
      services_(std::move(services)) {
  services_->ReportTipCardExposure(true, kCardId, source_card_id_);
}

FeedbackTipBox::~FeedbackTipBox() { services_->ReportTipCardExposure(false, kCardId, source_card_id_); }

bool FeedbackTipBox::Build(ui::WindowHandle parent, const FeedbackGroup& group) {
  if (!Create({.window_class = "velmars_install_feedback_box",
               .title = BoxCaption(),
               .layout = "velmar_install_feedback_box.xml",
               .parent = parent,
               .dialog = true,
               .icon = "icon.png"})) {
    return false;
  }
  // Assigned only after Create succeeded.
  feedback_group_ = group;
  return true;
}

void FeedbackTipBox::OnInit() {
  // Find may return null when the layout lacks a control; a null pointer never matches a real
  // sender in Notify.
  close_btn_ = Find<ui::Button>("close_btn");
  joinchirp_btn_ = Find<ui::Button>("joinchirp_btn");
  forum_btn_ = Find<ui::Button>("forum_btn");
  diagnosis_option_ = Find<ui::Option>("diagnosis_option");
  content_label_ = Find<ui::Label>("content_label");
}

velmars_report::ParamMap FeedbackTipBox::SetupParam() const {
  // A missing option counts as unselected, giving "disable".
  bool selected = diagnosis_option_ && diagnosis_option_->selected();
  return {{"setup", selected ? "enable" : "disable"}};
}

void FeedbackTipBox::Notify(const ui::Notification& n) {
  if (n.type != ui::kClick || !n.sender) return;
  // Read before Close, so the action uses the option's state at the moment of the click.
  bool with_diagnosis = diagnosis_option_ && diagnosis_option_->selected();
  if (n.sender == close_btn_) {
    Close(ui::kResultClosed);
    services_->ReportTipCardClick(kCardId, source_card_id_, "close_btn", {});
  } else if (n.sender == joinchirp_btn_) {
    // Result 1 for the group and 2 for the support page; the box is closed before the action runs
    // and the click is reported.
    Close(1);
    services_->OpenFeedbackLink(feedback_group_.chirp_group_link, with_diagnosis);
    services_->ReportTipCardClick(kCardId, source_card_id_, "joinchirp_btn", SetupParam());
  } else if (n.sender == forum_btn_) {
    Close(2);
    services_->OpenFeedbackPage(with_diagnosis);
    services_->ReportTipCardClick(kCardId, source_card_id_, "forum_btn", SetupParam());
  }
}

int ShowFeedbackTipBox(ui::WindowHandle parent, std::string_view source_card_id, const FeedbackGroup& group) {
  // The services are taken once here, so replacing them later does not affect a box that is
  // already open.
  FeedbackTipBox box(std::string(source_card_id), GetBoxServices());
  if (!box.Build(parent, group)) {
    LOG("[feedback] cannot build the feedback box");
    // When Build fails, the caller gets the closed result without a modal loop.
    return ui::kResultClosed;
  }
  return box.ShowModalBox();
}
