// The control tree in a headless window: lookup, visibility and click
// rules, options, notifications and the published automation tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_window.h"

namespace {

using ui_testing::RecordingWindow;
using ui_testing::SkinOf;

// Twelve named controls: a 30-high bar with the title and a 30-wide close_btn, a panel whose
// hidden float cover takes the 50x20 spot of ok_btn, a check option plus radio group g with
// radio_a selected, and an edit with maxchar 4.
const char* kBody = R"(
<VerticalLayout name="root">
  <HorizontalLayout name="bar" height="30">
    <Label name="title" text="Title"/>
    <Button name="close_btn" width="30"/>
  </HorizontalLayout>
  <Container name="panel">
    <Button name="ok_btn" width="50" height="20"/>
    <Button name="cover" float="true" pos="0,0,50,20" visible="false"/>
  </Container>
  <HorizontalLayout name="opts" height="20">
    <Option name="check"/>
    <Option name="radio_a" group="g" selected="true"/>
    <Option name="radio_b" group="g"/>
  </HorizontalLayout>
  <Edit name="edit" height="20" maxchar="4"/>
</VerticalLayout>)";

// loop_ is declared before window_, so it is constructed before the window that is built from it;
// every test starts with the window created headless from kBody.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.ForceHeadless();
    ASSERT_TRUE(window_.Create({.window_class = "test_window", .title = "t", .layout = "w.xml",
                                .skin = SkinOf("w.xml", kBody, "size=\"200,100\"")}));
  }
  ui::Loop loop_;
  RecordingWindow window_{loop_};
};

// Find matches a control's kind or any kind it derives from, and returns nothing for a missing or
// empty name.
TEST_F(WindowTest, FindsControlsByNameAndKind) {
  EXPECT_TRUE(window_.Find<ui::Button>("ok_btn"));
  EXPECT_TRUE(window_.Find<ui::Label>("ok_btn"));  // a button is a label
  EXPECT_FALSE(window_.Find<ui::Option>("ok_btn"));
  EXPECT_FALSE(window_.Find<ui::Button>("title"));
  EXPECT_TRUE(window_.Find<ui::Container>("panel"));
  EXPECT_FALSE(window_.Find<ui::Button>("missing"));
  EXPECT_FALSE(window_.Find<ui::Button>(""));
}

TEST_F(WindowTest, OnlyVisibleEnabledControlsTakeClicks) {
  // A click succeeds only when the control takes clicks, it and all its ancestors are visible and
  // enabled, and nothing lies over it; each rule is switched on and back off in turn.
  EXPECT_TRUE(window_.ClickControl("ok_btn"));
  EXPECT_FALSE(window_.ClickControl("title"));  // labels take no clicks

  window_.Find<ui::Button>("ok_btn")->SetEnabled(false);
  EXPECT_FALSE(window_.ClickControl("ok_btn"));
  window_.Find<ui::Button>("ok_btn")->SetEnabled(true);

  window_.Find<ui::Container>("panel")->SetEnabled(false);  // a disabled ancestor
  EXPECT_FALSE(window_.ClickControl("ok_btn"));
  window_.Find<ui::Container>("panel")->SetEnabled(true);

  window_.Find<ui::Container>("panel")->SetVisible(false);  // a hidden ancestor
  EXPECT_FALSE(window_.Find<ui::Button>("ok_btn")->IsVisibleInTree());
  EXPECT_FALSE(window_.ClickControl("ok_btn"));
  window_.Find<ui::Container>("panel")->SetVisible(true);

  // A float control shown over it takes the click instead.
  window_.Find<ui::Button>("cover")->SetVisible(true);
  // With cover shown over the same rectangle, ClickControl on ok_btn reports false and records no
  // click for either control.
  EXPECT_FALSE(window_.ClickControl("ok_btn"));
  EXPECT_TRUE(window_.ClickControl("cover"));
  // ...and a disabled one on top swallows it.
  window_.Find<ui::Button>("cover")->SetEnabled(false);
  // Update refreshes the layout before HitTest; a disabled control on top still hides the one
  // below, so the hit yields nullptr rather than ok_btn.
  window_.Update();
  EXPECT_EQ(window_.HitTest(window_.Find<ui::Button>("ok_btn")->rect().Centre()), nullptr);

  std::vector<std::string> clicked;
  for (auto& s : window_.seen) {
    if (s.type == "click") clicked.push_back(s.sender);
  }
  // Only two clicks got through, the first on ok_btn and the one on cover; every refused click
  // recorded nothing.
  EXPECT_EQ(clicked, (std::vector<std::string>{"ok_btn", "cover"}));
}

TEST_F(WindowTest, PressAndReleaseMustLandOnTheSameControl) {
  window_.Update();
  ui::Point ok = window_.Find<ui::Button>("ok_btn")->rect().Centre();
  ui::Point close = window_.Find<ui::Button>("close_btn")->rect().Centre();
  // A press on ok_btn followed by a release over close_btn makes no click at all; moving the
  // pointer sets the hot control and leaving the window clears it.
  window_.OnButtonPress(ok);
  EXPECT_EQ(window_.pushed(), window_.Find<ui::Button>("ok_btn"));
  window_.OnButtonRelease(close);
  EXPECT_TRUE(window_.seen.empty());
  window_.OnMouseMove(close);
  EXPECT_EQ(window_.hot(), window_.Find<ui::Button>("close_btn"));
  window_.OnMouseLeave();
  EXPECT_EQ(window_.hot(), nullptr);
}

TEST_F(WindowTest, OptionsToggleAndRadioGroupsHoldOne) {
  auto* check = window_.Find<ui::Option>("check");
  auto* a = window_.Find<ui::Option>("radio_a");
  auto* b = window_.Find<ui::Option>("radio_b");
  ASSERT_TRUE(window_.ClickControl("check"));
  EXPECT_TRUE(check->selected());
  ASSERT_TRUE(window_.ClickControl("check"));
  EXPECT_FALSE(check->selected());

  window_.seen.clear();
  ASSERT_TRUE(window_.ClickControl("radio_b"));
  EXPECT_TRUE(b->selected());
  EXPECT_FALSE(a->selected());
  ASSERT_TRUE(window_.ClickControl("radio_b"));  // a selected radio stays selected
  EXPECT_TRUE(b->selected());
  std::vector<std::string> got;
  for (auto& s : window_.seen) got.push_back(s.type + ":" + s.sender);
  // The click comes first, then radio_a's deselection, then radio_b's selection; clicking the
  // already selected radio again gives only a click.
  EXPECT_EQ(got, (std::vector<std::string>{"click:radio_b", "selectchanged:radio_a", "selectchanged:radio_b",
                                           "click:radio_b"}));

  window_.seen.clear();
  // The second argument turns notifications off, yet selecting radio_a still clears radio_b in its
  // group.
  a->Select(true, false);  // without notification
  EXPECT_FALSE(b->selected());
  EXPECT_TRUE(window_.seen.empty());
}

TEST_F(WindowTest, EditTakesTextWhenFocused) {
  auto* edit = window_.Find<ui::Edit>("edit");
  // Text goes only to the focused control; clicking the edit gives it focus.
  window_.OnTextInput("x");
  EXPECT_EQ(edit->text(), "");  // not focused
  ASSERT_TRUE(window_.ClickControl("edit"));
  EXPECT_EQ(window_.focused(), edit);
  window_.OnTextInput("ab");
  window_.OnTextInput("\t");  // control characters are not text
  // "ab" uses 2 of the 4 bytes; the 3-byte character would make 5, so it is refused whole rather
  // than cut.
  window_.OnTextInput("中");  // 3 bytes: over maxchar 4
  EXPECT_EQ(edit->text(), "ab");
  window_.OnBackspace();
  EXPECT_EQ(edit->text(), "a");
  int changes = 0;
  for (auto& s : window_.seen) changes += s.type == "textchanged";
  // Two textchanged notifications, one for "ab" and one for the backspace; refused or unfocused
  // input sends none.
  EXPECT_EQ(changes, 2);
}

TEST_F(WindowTest, PublishesTheControlTree) {
  window_.card = "install_start_card";
  window_.Find<ui::Label>("title")->SetText("标题");
  window_.Find<ui::Container>("panel")->SetVisible(false);
  window_.Update();
  auto doc = nlohmann::json::parse(window_.ControlsJson());
  EXPECT_EQ(doc["card"], "install_start_card");
  std::map<std::string, nlohmann::json> by_name;
  for (auto& c : doc["controls"]) by_name[c["name"]] = c;
  EXPECT_EQ(by_name.size(), 12u);  // every named control
  EXPECT_EQ(by_name["title"]["text"], "标题");
  EXPECT_EQ(by_name["title"]["class"], "Label");
  EXPECT_EQ(by_name["close_btn"]["class"], "Button");
  // close_btn, 30 wide, ends at the 200-wide bar's right edge, so its x is 200 - 30 = 170.
  EXPECT_EQ(by_name["close_btn"]["x"], 170);
  EXPECT_EQ(by_name["close_btn"]["w"], 30);
  // visible reports visibility in the tree: ok_btn is false because its panel is hidden.
  EXPECT_EQ(by_name["ok_btn"]["visible"], false);
  EXPECT_EQ(by_name["radio_a"]["checked"], true);
  EXPECT_EQ(by_name["radio_b"]["checked"], false);
  EXPECT_EQ(by_name["root"]["class"], "VerticalLayout");
}

TEST_F(WindowTest, CloseRequestAndCrossProcessMessages) {
  // Client messages are dropped until their number is accepted, so only the second one, carrying 3
  // and 4, is recorded.
  window_.OnClientMessage(0x414, 1, 2);  // not accepted
  window_.AcceptClientMessage(0x414);
  window_.OnClientMessage(0x414, 3, 4);
  ASSERT_EQ(window_.cross_process.size(), 1u);
  EXPECT_EQ(window_.cross_process[0], std::make_tuple(0x414u, int64_t{3}, int64_t{4}));

  window_.on_close_request = [] { return false; };
  // A false from on_close_request vetoes closing; with no callback the close goes ahead and the
  // result is kResultClosed.
  window_.OnCloseRequested();
  EXPECT_TRUE(window_.is_open());
  window_.on_close_request = nullptr;
  window_.OnCloseRequested();
  EXPECT_FALSE(window_.is_open());
  EXPECT_EQ(window_.result(), ui::kResultClosed);
  EXPECT_FALSE(window_.ClickControl("ok_btn"));  // a closed window takes nothing
}

TEST(WindowCaptionTest, ThePressAreaThatMovesTheWindow) {
  ui::Loop loop;
  loop.ForceHeadless();
  RecordingWindow w(loop);
  // The caption attribute marks a band along the top: a point at y 5 falls in it and one at y 35
  // does not.
  ASSERT_TRUE(w.Create({.window_class = "c", .layout = "w.xml",
                        .skin = SkinOf("w.xml", kBody, "size=\"200,100\" caption=\"0,0,0,30\"")}));
  w.Update();
  EXPECT_TRUE(w.InCaption({5, 5}));                                        // on the title label
  // Inside the band a button never counts as caption, enabled or not, while the title label does.
  EXPECT_FALSE(w.InCaption(w.Find<ui::Button>("close_btn")->rect().Centre()));  // on a button
  EXPECT_FALSE(w.InCaption({5, 35}));                                      // below the band
  w.Find<ui::Button>("close_btn")->SetEnabled(false);
  EXPECT_FALSE(w.InCaption(w.Find<ui::Button>("close_btn")->rect().Centre()));  // still a button
}

TEST(WindowPlacementTest, MoveAndCentreAreRecordedHeadless) {
  ui::Loop loop;
  loop.ForceHeadless();
  RecordingWindow w(loop);
  // Before Create there is no native window, so Move is ignored and position stays at 0,0.
  EXPECT_EQ(w.position(), (ui::Point{0, 0}));  // no native window yet
  w.Move({10, 10});
  EXPECT_EQ(w.position(), (ui::Point{0, 0}));
  ASSERT_TRUE(w.Create({.window_class = "c", .layout = "w.xml", .skin = SkinOf("w.xml", kBody, "size=\"200,100\"")}));
  // Within the headless screen (1280x800) the window goes where it is asked;
  // past its edges it is kept on it.
  struct Case {
    ui::Point to, at;
  } cases[] = {{{120, 70}, {120, 70}}, {{-30, -5}, {0, 0}}, {{0, 0}, {0, 0}}, {{4000, 3000}, {1080, 700}}};
  for (const auto& c : cases) {
    w.Move(c.to);
    EXPECT_EQ(w.position(), c.at) << c.to.x << "," << c.to.y;
  }
  w.CentreOnParent();  // the headless screen is 1280x800
  // Centred: (1280 - 200) / 2 = 540 and (800 - 100) / 2 = 350; after Close the position reads 0,0
  // again.
  EXPECT_EQ(w.position(), (ui::Point{540, 350}));
  w.Close(1);
  EXPECT_EQ(w.position(), (ui::Point{0, 0}));
}

TEST(WindowPlacementTest, KeepWithinLeavesTheCaptionAndItsButtonsOnTheArea) {
  // KeepWithin gives where the 664x480 window goes inside area: 1000,700 becomes 1280 - 664 = 616
  // and 800 - 480 = 320, and a work area starting at y 32 lifts a wanted y of 0 to 32.
  const ui::Size window{664, 480};
  struct Case {
    const char* name;
    ui::Rect area;
    ui::Point wanted, at;
  } cases[] = {
      {"fits", {0, 0, 1280, 800}, {100, 50}, {100, 50}},
      {"past the left and top", {0, 0, 1280, 800}, {-500, -10}, {0, 0}},
      {"past the right and bottom", {0, 0, 1280, 800}, {1000, 700}, {616, 320}},
      {"work area below a panel", {0, 32, 1280, 768}, {10, 0}, {10, 32}},
      {"work area of a second screen", {1280, 0, 1024, 768}, {0, 0}, {1280, 0}},
      // Wider and taller than the screen: the right edge (close button) and
      // the top edge (caption) on the screen.
      {"small screen, centred", {0, 0, 320, 240}, {-172, -120}, {-344, 0}},
      {"small screen, far off", {0, 0, 320, 240}, {5000, 5000}, {-344, 0}},
      {"exactly the screen", {0, 0, 664, 480}, {3, 3}, {0, 0}},
  };
  for (const auto& c : cases) {
    // In the 320x240 area the window is too big both ways: x is pinned to 320 - 664 = -344 so its
    // right edge meets the area's, and y to 0 so its top stays on the area, whatever was asked.
    EXPECT_EQ(ui::KeepWithin(c.area, window, c.wanted), c.at) << c.name;
  }
}

TEST(WindowCreateTest, FailsWithoutSkinOrLayout) {
  ui::Loop loop;
  loop.ForceHeadless();
  RecordingWindow missing(loop);
  // Create fails when the layout file is missing from the skin or its root element is not a known
  // control.
  EXPECT_FALSE(missing.Create({.window_class = "c", .layout = "nope.xml", .skin = SkinOf("w.xml", "<Control/>")}));
  RecordingWindow bad(loop);
  EXPECT_FALSE(bad.Create({.window_class = "c", .layout = "w.xml", .skin = SkinOf("w.xml", "<Nope/>")}));
  RecordingWindow sized(loop);
  ASSERT_TRUE(sized.Create({.window_class = "c", .layout = "w.xml", .skin = SkinOf("w.xml", "<Control/>"),
                            .size = {320, 200}}));
  // An explicit size wins over the skin's size of 200,100.
  EXPECT_EQ(sized.client_size(), (ui::Size{320, 200}));
}

}  // namespace
