/*
 * Builds and runs the installer's modal box. The constructor and destructor bracket the card's
 * exposure report, and OnInit looks up the named controls from the layout. Build fills those
 * controls or hides them. Notify turns each click into a close result and a click report, and for
 * confirm it may also send a cancel-install notice. ShowTinyMessageBoxWindow ties these steps
 * together on the calling thread.
 */
#include "wrapper/tiny_message_box.h"

#include "foundation/logger.h"

namespace {

// The left padding given to a confirm button shown alone, in place of its layout value.
constexpr int kLoneConfirmLeftPadding = 196;

// Boxes whose confirm does not end the installation: the removal advice
// and the start-up notice of another running installer. Telling the store
// SDK "cancel_install" there would report a cancel that never happened.
bool ConfirmEndsTheRun(const std::string& card_id) {
  return card_id != "removeable_tip_card" && card_id != "existing_install_card";
}

}  // namespace

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id, std::shared_ptr<BoxServices> services,
                               ui::Loop& loop)
    : ui::Window(loop),
      card_id_(std::move(card_id)),
      source_card_id_(std::move(source_card_id)),
      feedback_group_(BuiltInFeedbackGroup()),
      services_(std::move(services)) {
  services_->ReportTipCardExposure(true, card_id_, source_card_id_);
}

TinyMessageBox::~TinyMessageBox() { services_->ReportTipCardExposure(false, card_id_, source_card_id_); }

bool TinyMessageBox::Build(const TinyMessageBoxParams& params) {
  if (!Create({.window_class = "velmars_install_messagebox",
               .title = BoxCaption(),
               .layout = "velmar_install_messagebox.xml",
               .parent = params.parent,
               .dialog = true,
               .icon = "icon.png"})) {
    return false;
  }
  // A control the layout lacks stays null after OnInit, so each control is checked before use.
  if (title_label_) title_label_->SetText(params.title);
  if (content_label_) content_label_->SetText(params.content);
  if (confirm_btn_) {
    if (!params.confirm_text.empty()) confirm_btn_->SetText(params.confirm_text);
    else confirm_btn_->SetVisible(false);
  }
  if (cancel_btn_) {
    if (!params.cancel_text.empty()) {
      cancel_btn_->SetText(params.cancel_text);
    } else {
      cancel_btn_->SetVisible(false);
      if (confirm_btn_) {
        ui::Edges padding = confirm_btn_->padding();
        padding.left = kLoneConfirmLeftPadding;
        confirm_btn_->SetPadding(padding);
      }
    }
  }
  // The feedback group replaces the built-in one only after creation has succeeded.
  feedback_group_ = {params.feedback_number, params.feedback_link};
  return true;
}

void TinyMessageBox::OnInit() {
  close_btn_ = Find<ui::Button>("close_btn");
  confirm_btn_ = Find<ui::Button>("confirm_btn");
  cancel_btn_ = Find<ui::Button>("cancel_btn");
  title_label_ = Find<ui::Label>("title_label");
  content_label_ = Find<ui::Label>("content_label");
  feedback_icon_ = Find<ui::Button>("feedback_icon");
  feedback_label_ = Find<ui::Button>("feedback_label");
}

void TinyMessageBox::ReportClick(const char* element) {
  services_->ReportTipCardClick(card_id_, source_card_id_, element, {});
}

void TinyMessageBox::Notify(const ui::Notification& n) {
  if (n.type != ui::kClick || !n.sender) return;
  if (n.sender == close_btn_) {
    // Each button is disabled at once so a repeated click is not handled a second time.
    close_btn_->SetEnabled(false);
    Close(ui::kResultClosed);
    ReportClick("close_btn");
  } else if (n.sender == confirm_btn_) {
    confirm_btn_->SetEnabled(false);
    Close(kBoxConfirm);
    ReportClick("confirm_btn");
    // Sent after the close and the click report, and only for cards whose confirm ends the run.
    if (ConfirmEndsTheRun(card_id_)) services_->SendCancelInstallState();
  } else if (n.sender == cancel_btn_) {
    cancel_btn_->SetEnabled(false);
    Close(kBoxCancel);
    ReportClick("cancel_btn");
  } else if (n.sender == feedback_icon_ || n.sender == feedback_label_) {
    // The feedback entries open the link and leave the box open.
    services_->OpenFeedbackLink(feedback_group_.chirp_group_link, true);
    ReportClick(n.sender == feedback_icon_ ? "feedback_icon" : "feedback_label");
  }
}

int ShowTinyMessageBoxWindow(const TinyMessageBoxParams& params) {
  LOG("message box [{}] {}", params.title, params.content);
  TinyMessageBox box(params.card_id, params.source_card_id, GetBoxServices());
  if (!box.Build(params)) {
    LOG("[msgbox] cannot build the box {}", params.card_id);
    // A box that cannot be built counts as closed, the same result the close button gives.
    return ui::kResultClosed;
  }
  int result = box.ShowModalBox();
  LOG("[msgbox] {} result {}", params.card_id, result);
  return result;
}
