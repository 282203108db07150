// What the message and feedback boxes call outside themselves: their
// analytics card events, the feedback actions and the installer state sent
// on confirm. One default implementation; tests install a recorder.
#pragma once

#include <memory>
#include <string>

#include "telemetry/reporter.h"

struct FeedbackGroup {
  std::string chirp_number;      // the messenger group's number
  std::string chirp_group_link;  // its join link
};

// The built-in group (settings feedback_group_number / feedback_group_link).
FeedbackGroup BuiltInFeedbackGroup();

class BoxServices {
 public:
  virtual ~BoxServices() = default;
  // "tl_imp" (shown) or "tl_imp_end" for each element of the card: for
  // "install_feedback_tip_card" close_btn, joinchirp_btn, forum_btn; for any
  // other card close_btn, confirm_btn, cancel_btn, feedback_label,
  // feedback_icon; each with source_card_id and error_code.
  virtual void ReportTipCardExposure(bool shown, const std::string& card_id, const std::string& source_card_id);
  // "tl_clck" of `element_id` with `params`, source_card_id, error_code and,
  // for the quit box's confirm, duration_time.
  virtual void ReportTipCardClick(const std::string& card_id, const std::string& source_card_id,
                                  const std::string& element_id, velmars_report::ParamMap params);
  // Opens the group link, with a diagnosis upload when asked (the feedback
  // tool's OpenFeedbackLink).
  virtual void OpenFeedbackLink(const std::string& link, bool with_diagnosis);
  // Opens the support page, with a diagnosis upload when asked (the
  // feedback tool's OpenFeedbackPage).
  virtual void OpenFeedbackPage(bool with_diagnosis);
  // Tells the store SDK that the installation is cancelled.
  virtual void SendCancelInstallState();
};

// The process's services (the default until replaced).
std::shared_ptr<BoxServices> GetBoxServices();
// Replaces them; null restores the default.
void SetBoxServices(std::shared_ptr<BoxServices> services);

// The caption of the boxes: the configuration's display_name when set, else
// the product's own name.
std::string BoxCaption();
