// The boxes rendered offscreen with the pinned font, compared with the
// committed reference images.
#include <gtest/gtest.h>

#include "box_test_util.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/tiny_message_box.h"

namespace {

// Every test builds a box, renders it to a PNG in the sysroot and compares it with a golden image,
// so the fixture has to give every render the same fonts and the same headless loop.
class BoxRenderTest : public ::testing::Test {
 protected:
  // Fonts are pinned before any box is built, and the loop is forced headless, so that RenderPng
  // draws offscreen with the same glyphs the golden images hold.
  void SetUp() override {
    ui_testing::PinFonts();
    ui::Loop::Current().ForceHeadless();
  }
  testing_support::TestSysroot sysroot_;
  // The boxes only need some services to be handed; these tests never read the recorded calls.
  std::shared_ptr<BoxServices> services_ = std::make_shared<box_testing::RecordingServices>();
};

TinyMessageBoxParams Params(const char* confirm, const char* cancel) {
  TinyMessageBoxParams p = box_testing::QuitBox();
  p.confirm_text = confirm;
  p.cancel_text = cancel;
  return p;
}

TEST_F(BoxRenderTest, MessageBoxWithTwoButtons) {
  TinyMessageBox box("quit_install_card", "installing_card", services_);
  ASSERT_TRUE(box.Build(Params("退出", "取消")));
  auto out = sysroot_.path() / "messagebox_two_buttons.png";
  ASSERT_TRUE(box.RenderPng(out));
  ui_testing::ExpectMatchesGolden(out, "wrapper/golden/messagebox_two_buttons.png");
}

TEST_F(BoxRenderTest, MessageBoxWithTheLoneConfirmAndAHotClose) {
  TinyMessageBox box("existing_install_card", "none_card", services_);
  TinyMessageBoxParams p = Params("确认", "");
  p.title = "下载提示";
  p.content = "检测到有另一安装进程运行中。";
  ASSERT_TRUE(box.Build(p));
  // Update lays the box out first, so that close_btn's rect is final before the mouse is moved to
  // its centre. The golden image therefore holds the close button as hovered.
  box.Update();
  box.OnMouseMove(box.Find<ui::Button>("close_btn")->rect().Centre());
  auto out = sysroot_.path() / "messagebox_lone_confirm.png";
  ASSERT_TRUE(box.RenderPng(out));
  ui_testing::ExpectMatchesGolden(out, "wrapper/golden/messagebox_lone_confirm.png");
}

TEST_F(BoxRenderTest, FeedbackBoxWithTheDiagnosisChosen) {
  FeedbackTipBox box("installing_card", services_);
  ASSERT_TRUE(box.Build(0, BuiltInFeedbackGroup()));
  ASSERT_TRUE(box.ClickControl("diagnosis_option"));
  auto out = sysroot_.path() / "feedback_box.png";
  ASSERT_TRUE(box.RenderPng(out));
  ui_testing::ExpectMatchesGolden(out, "wrapper/golden/feedback_box.png");
}

// Checks the comparison itself: a one-button box of the same size must differ from the two-button
// golden in more than 1000 pixels, so a passing ExpectMatchesGolden means something.
TEST_F(BoxRenderTest, TheComparisonSeesAChangedBox) {
  TinyMessageBox box("quit_install_card", "installing_card", services_);
  ASSERT_TRUE(box.Build(Params("退出", "")));  // one button less
  auto out = sysroot_.path() / "changed.png";
  ASSERT_TRUE(box.RenderPng(out));
  // Compared by hand rather than through ExpectMatchesGolden, because here a mismatch is the
  // expected outcome.
  auto diff = ui_testing::ComparePngs(out, testing_support::SourceDir() / "tests/wrapper/golden/messagebox_two_buttons.png");
  EXPECT_TRUE(diff.same_size);
  EXPECT_GT(diff.differing, 1000);
}

}  // namespace
