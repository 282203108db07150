// Layout as a table: control rectangles of small skins for given sizes.
#include <gtest/gtest.h>

#include "platform/ui/control.h"
#include "platform/ui/layout.h"
#include "platform/ui/skin_layout.h"

namespace {

// One table row holds a skin body, the client size it is laid out in, and the expected rectangle
// (x, y, width, height) of each named control; controls that are not listed are not checked.
struct Case {
  const char* what;
  const char* body;  // the controls inside <Window>
  ui::Size client;
  std::vector<std::pair<const char*, ui::Rect>> expected;
};

// Wraps the body in a Window so ParseLayout accepts it. A parse failure is reported with its error
// and yields null, which the caller's ASSERT stops on.
std::unique_ptr<ui::Control> Parse(const std::string& body) {
  std::string error;
  auto layout = ui::ParseLayout("<Window size=\"100,100\">" + body + "</Window>", &error);
  EXPECT_TRUE(layout) << error;
  return layout ? std::move(layout->root) : nullptr;
}

// Worked rows: in the first, a and c fix 20 and 10 of 100, b takes the remaining 70 at y 20, and c
// follows at 90. In the second, 101 split in two gives 50, and the last child gets 51.
TEST(LayoutTest, RectanglesOfSmallSkins) {
  // Inset and padding read as left, top, right, bottom. In the third row a sits at 5+2, 6+1 with
  // height 100-6-8-1-0 = 85, and b starts at 5+2+30+3+4 = 44 and takes 149 of the inner width
  // 200-5-7 = 188. In the fill row the width is 100-1-3-1-1 = 94 and the height 50-2-4-1-1 = 42.
  const Case cases[] = {
      {"vertical: fixed and stretched share the height",
       R"(<VerticalLayout name="root"><Control name="a" height="20"/><Control name="b"/><Control name="c" height="10"/></VerticalLayout>)",
       {200, 100},
       {{"root", {0, 0, 200, 100}}, {"a", {0, 0, 200, 20}}, {"b", {0, 20, 200, 70}}, {"c", {0, 90, 200, 10}}}},
      {"vertical: two stretched split equally, the rest to the last",
       R"(<VerticalLayout><Control name="a"/><Control name="b"/></VerticalLayout>)",
       {50, 101},
       {{"a", {0, 0, 50, 50}}, {"b", {0, 50, 50, 51}}}},
      {"horizontal with padding, inset and child padding",
       R"(<HorizontalLayout inset="5,6,7,8" childpadding="4"><Control name="a" width="30" padding="2,1,3,0"/><Control name="b" height="10"/></HorizontalLayout>)",
       {200, 100},
       {{"a", {7, 7, 30, 85}}, {"b", {44, 6, 149, 10}}}},
      {"hidden children take no room and keep an empty rectangle",
       R"(<VerticalLayout><Container name="a" height="30" visible="false"><Control name="inner"/></Container><Control name="b"/></VerticalLayout>)",
       {80, 60},
       {{"a", {0, 0, 0, 0}}, {"b", {0, 0, 80, 60}}}},
      {"float children sit at their position and leave the flow alone",
       R"(<VerticalLayout inset="10,10,10,10"><Control name="f" float="true" pos="440,0,480,40"/><Control name="b"/></VerticalLayout>)",
       {480, 240},
       {{"f", {440, 0, 40, 40}}, {"b", {10, 10, 460, 220}}}},
      {"float with a fixed width overrides the right edge",
       R"(<Container><Control name="f" float="true" pos="10,20,0,0" width="15" height="5"/></Container>)",
       {100, 100},
       {{"f", {10, 20, 15, 5}}}},
      {"plain container: fill or fixed size at the top-left",
       R"(<Container inset="1,2,3,4"><Control name="fill" padding="1,1,1,1"/><Control name="fixed" width="10" height="12"/></Container>)",
       {100, 50},
       {{"fill", {2, 3, 94, 42}}, {"fixed", {1, 2, 10, 12}}}},
      {"more fixed than room: stretched children get 0",
       R"(<HorizontalLayout><Control name="a" width="80"/><Control name="b"/><Control name="c" width="40"/></HorizontalLayout>)",
       {100, 10},
       {{"a", {0, 0, 80, 10}}, {"b", {80, 0, 0, 10}}, {"c", {80, 0, 40, 10}}}},
      {"tab layout shows only the selected card",
       R"(<TabLayout name="tabs" selectedid="1"><Container name="card0"><Control name="x"/></Container><Container name="card1" inset="4,4,4,4"><Control name="y"/></Container></TabLayout>)",
       {60, 40},
       {{"card0", {0, 0, 0, 0}}, {"x", {0, 0, 0, 0}}, {"card1", {0, 0, 60, 40}}, {"y", {4, 4, 52, 32}}}},
      {"the single button of a box moves to the middle by its left padding",
       R"(<HorizontalLayout><Button name="confirm" width="88" padding="196,0,0,0"/><Button name="cancel" width="88" visible="false"/></HorizontalLayout>)",
       {480, 32},
       {{"confirm", {196, 0, 88, 32}}, {"cancel", {0, 0, 0, 0}}}},
  };
  // When the fixed children need more than the room (80 + 40 > 100), b gets width 0 and c still
  // starts at 80, past the right edge. A float's pos gives left, top, right, bottom, so
  // 440,0,480,40 is 40 by 40, unless width and height are set.
  for (const Case& c : cases) {
    // Labels every failure with the row's description, since all rows run inside one test.
    SCOPED_TRACE(c.what);
    // Each row gets a fresh tree. In the tab row only the card chosen by selectedid 1 is laid out:
    // card0 and its child keep zero rectangles like hidden controls, and card1's inset of 4 leaves
    // 52 by 32 for y.
    auto root = Parse(c.body);
    ASSERT_TRUE(root);
    // The root takes the client size, not the Window's 100,100 from Parse; the first row's root
    // comes out 200 wide.
    ui::Layout(root.get(), c.client);
    for (const auto& [name, rect] : c.expected) {
      ui::Control* control = ui::FindByName(root.get(), name);
      ASSERT_TRUE(control) << name;
      // The message prints the actual rectangle in the table's x, y, width, height order.
      EXPECT_EQ(control->rect(), rect) << name << " is " << control->rect().x << "," << control->rect().y << " "
                                       << control->rect().w << "x" << control->rect().h;
    }
  }
}

// Laying out the same tree again at another size must move everything. At 10 by 10, body still
// starts at y 40, but its height is clamped to 0 rather than -30.
TEST(LayoutTest, SameTreeFollowsTheClientSize) {
  auto root = Parse(R"(<VerticalLayout><Control name="top" height="40"/><Control name="body"/></VerticalLayout>)");
  for (ui::Size size : {ui::Size{480, 240}, ui::Size{800, 600}, ui::Size{10, 10}}) {
    ui::Layout(root.get(), size);
    EXPECT_EQ(ui::FindByName(root.get(), "body")->rect(), (ui::Rect{0, 40, size.w, std::max(0, size.h - 40)}));
  }
}

// Each input must both fail and leave a non-empty error. A Window with no control and a Window
// with two are both refused, so it must hold exactly one top control.
TEST(SkinLayoutTest, RefusesMalformedLayouts) {
  const char* bad[] = {
      "<Window><VerticalLayout>",                                       // not well-formed
      "<Skin><VerticalLayout/></Skin>",                                 // no Window
      "<Window size=\"1,1\"><Font id=\"0\"/></Window>",                 // no control
      "<Window><Gizmo/></Window>",                                      // unknown element
      "<Window><Label><Label/></Label></Window>",                       // a label holds nothing
      "<Window><Control padding=\"1,2\"/></Window>",                    // bad padding
      "<Window><Control bkcolor=\"blue\"/></Window>",                   // bad colour
      "<Window><Control/><Control/></Window>",                          // two roots
  };
  for (const char* xml : bad) {
    std::string error;
    EXPECT_FALSE(ui::ParseLayout(xml, &error)) << xml;
    EXPECT_FALSE(error.empty()) << xml;
  }
}

// Caption 0,0,0,40 gives a caption height of 40 from its fourth value, and the font marked default
// sets default_font to its id, 3.
TEST(SkinLayoutTest, ReadsWindowFontsAndAttributes) {
  auto layout = ui::ParseLayout(R"(<Window size="480,240" caption="0,0,0,40" mininfo="300,200">
    <Font id="3" name="WenQuanYi Micro Hei" size="16" bold="true" default="true"/>
    <VerticalLayout bkcolor="#FF102030">
      <Button name="b" text="确定" textcolor="#336699" normalimage="n.png" hotimage="h.png" pushedimage="p.png" disabledimage="d.png" enabled="false"/>
      <Option name="o" group="g" selected="true"/>
      <Progress name="p" min="0" max="200" value="250"/>
      <Edit name="e" readonly="true" maxchar="8"/>
    </VerticalLayout></Window>)");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->size, (ui::Size{480, 240}));
  EXPECT_EQ(layout->min_size, (ui::Size{300, 200}));
  EXPECT_EQ(layout->caption_height, 40);
  EXPECT_EQ(layout->default_font, 3);
  EXPECT_TRUE(layout->fonts.at(3).bold);
  EXPECT_EQ(layout->fonts.at(3).size_px, 16);
  EXPECT_EQ(layout->root->bk_colour, 0xFF102030u);
  auto* b = ui::FindAs<ui::Button>(layout->root.get(), "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text(), "确定");
  // A six-digit colour gets full alpha, so #336699 reads as 0xFF336699.
  EXPECT_EQ(b->text_colour, 0xFF336699u);
  EXPECT_EQ(b->disabled_image, "d.png");
  EXPECT_FALSE(b->enabled());
  auto* o = ui::FindAs<ui::Option>(layout->root.get(), "o");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->selected());
  EXPECT_EQ(ui::FindAs<ui::Progress>(layout->root.get(), "p")->value(), 200);  // clamped
  EXPECT_TRUE(ui::FindAs<ui::Edit>(layout->root.get(), "e")->read_only);
}

// Accepted forms are # or 0x with eight hex digits, or # with six digits, where the alpha becomes
// FF. No prefix, four digits or non-hex digits give an empty result.
TEST(SkinLayoutTest, ParsesColours) {
  EXPECT_EQ(ui::ParseColour("#80FF0000"), 0x80FF0000u);
  EXPECT_EQ(ui::ParseColour("#00FF00"), 0xFF00FF00u);
  EXPECT_EQ(ui::ParseColour("0xFF0000FF"), 0xFF0000FFu);
  EXPECT_FALSE(ui::ParseColour("FF0000"));
  EXPECT_FALSE(ui::ParseColour("#FF00"));
  EXPECT_FALSE(ui::ParseColour("#GG0000"));
}

}  // namespace
