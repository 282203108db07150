// The feedback box without a display: its three ways out, the diagnosis
// choice handed to the feedback actions and reported as "setup".
#include <gtest/gtest.h>

#include "box_test_util.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "wrapper/feedback_tip_box.h"

namespace {

using box_testing::Elements;
using box_testing::Events;
using box_testing::OpenWindow;
using box_testing::RecordingServices;

// A group number and link different from QuitBox's, so the link recorded in calls shows the box
// used the group passed to ShowFeedbackTipBox.
const FeedbackGroup kGroup{"987654321", "https://chirp.example/join?g=987654321"};

class FeedbackBoxTest : public ::testing::Test {
 protected:
  // A headless loop and the recording services for every test; TearDown puts the services back to
  // null.
  void SetUp() override {
    ui::Loop::Current().ForceHeadless();
    SetBoxServices(services_);
  }
  void TearDown() override { SetBoxServices(nullptr); }

  // Each time the loop goes idle, the hook clicks the next name in clicks. If the box is not open,
  // or every click has been used while the box stays open, an assertion fails. The hook captures
  // next and clicks by reference, so it is cleared before they go out of scope.
  int Show(std::vector<std::string> clicks) {
    size_t next = 0;
    ui::Loop::Current().SetIdleHook([&] {
      ui::Window* box = OpenWindow("velmars_install_feedback_box");
      ASSERT_TRUE(box);
      ASSERT_LT(next, clicks.size()) << "the box is still open";
      EXPECT_TRUE(box->ClickControl(clicks[next++]));
    });
    // 0x1234 is only an owner handle to pass; the loop is headless.
    int result = ShowFeedbackTipBox(0x1234, "installing_card", kGroup);
    ui::Loop::Current().SetIdleHook(nullptr);
    return result;
  }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
};

TEST_F(FeedbackBoxTest, WaysOutWithAndWithoutADiagnosis) {
  struct Case {
    std::vector<std::string> clicks;
    int result;
    std::vector<std::string> calls;
    const char* setup;  // of the last click; null: no "setup"
  };
  // Each case lists its clicks, the result, the recorded calls and the setup value of the last
  // click. Two option clicks toggle the choice back, giving page plain and disable. The close
  // button gives 8, calls nothing and carries no setup value.
  const Case cases[] = {
      {{"joinchirp_btn"}, 1, {"link https://chirp.example/join?g=987654321 plain"}, "disable"},
      {{"diagnosis_option", "joinchirp_btn"}, 1, {"link https://chirp.example/join?g=987654321 diagnosis"}, "enable"},
      {{"forum_btn"}, 2, {"page plain"}, "disable"},
      {{"diagnosis_option", "forum_btn"}, 2, {"page diagnosis"}, "enable"},
      {{"diagnosis_option", "diagnosis_option", "forum_btn"}, 2, {"page plain"}, "disable"},
      {{"diagnosis_option", "close_btn"}, 8, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clicks.back() + " after " + std::to_string(c.clicks.size() - 1) + " option clicks");
    services_->calls.clear();
    // The reporter keeps events across cases, so each case counts only what it adds to the earlier
    // total.
    size_t before = Events("tl_clck").size();
    EXPECT_EQ(Show(c.clicks), c.result);
    EXPECT_EQ(services_->calls, c.calls);
    auto clicks = Events("tl_clck");
    ASSERT_EQ(clicks.size(), before + 1);  // the option itself is not reported
    const auto& last = clicks.back();
    EXPECT_EQ(last.at("element_id"), c.clicks.back());
    EXPECT_EQ(last.at("card_id"), "install_feedback_tip_card");
    EXPECT_EQ(last.at("source_card_id"), "installing_card");
    if (c.setup) EXPECT_EQ(last.at("setup"), c.setup);
    else EXPECT_FALSE(last.count("setup"));
  }
}

// Both the impression events and the impression-end events name the three buttons in this order;
// the option is not among them.
TEST_F(FeedbackBoxTest, TheCardNamesItsThreeElements) {
  EXPECT_EQ(Show({"close_btn"}), 8);
  std::vector<std::string> elements = {"close_btn", "joinchirp_btn", "forum_btn"};
  EXPECT_EQ(Elements("tl_imp"), elements);
  EXPECT_EQ(Elements("tl_imp_end"), elements);
}

TEST_F(FeedbackBoxTest, BindsItsControlsAndAnswersClosedWithoutAUser) {
  {
    FeedbackTipBox box("installing_card", services_);
    ASSERT_TRUE(box.Build(0, kGroup));
    EXPECT_EQ(box.window_class(), "velmars_install_feedback_box");
    for (const char* name : {"close_btn", "joinchirp_btn", "forum_btn"}) EXPECT_TRUE(box.Find<ui::Button>(name)) << name;
    EXPECT_TRUE(box.Find<ui::Option>("diagnosis_option"));
    EXPECT_TRUE(box.Find<ui::Label>("content_label"));
  }
  EXPECT_EQ(ShowFeedbackTipBox(0, "installing_card", kGroup), 8);
  EXPECT_TRUE(services_->calls.empty());
}

}  // namespace
