// The skin: read from a zip in memory, the linked resource, and drawing.
#include <gtest/gtest.h>

#include <cairo.h>

#include <fstream>
#include <sstream>

#include "platform/resources.h"
#include "platform/ui/painter.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "test_window.h"

namespace {

// Reads the whole file as bytes; a missing file gives an empty string, which the first test
// asserts against.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SkinTest, ReadsTheBuildsSkinZipFromMemory) {
  // The skin.zip built with the project, found under the test build folder.
  std::string zip = ReadAll(testing_support::BuildDir() / "resources" / "skin.zip");
  ASSERT_FALSE(zip.empty());
  auto skin = ui::Skin::FromZip(zip.data(), zip.size());
  ASSERT_TRUE(skin);
  for (const char* name : {"velmar_install_messagebox.xml", "velmar_install_feedback_box.xml", "img/close_normal.png",
                           "icon.png"}) {
    EXPECT_TRUE(skin->File(name)) << name;
  }
  EXPECT_TRUE(skin->File("img\\close_normal.png"));  // Windows separators
  EXPECT_FALSE(skin->File("missing.xml"));
  auto png = skin->File("icon.png");
  // A PNG starts with one byte and then the letters PNG, so bytes 1 to 3 show the entry's content
  // comes back unchanged at the start.
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST(SkinTest, RefusesBytesThatAreNoZip) {
  std::string junk(200, 'x');
  EXPECT_FALSE(ui::Skin::FromZip(junk.data(), junk.size()));
  // A null pointer with size 0 is refused as well.
  EXPECT_FALSE(ui::Skin::FromZip(nullptr, 0));
  std::string zip = ReadAll(testing_support::BuildDir() / "resources" / "skin.zip");
  std::string cut = zip.substr(0, zip.size() / 2);  // an entry cut short
  EXPECT_FALSE(ui::Skin::FromZip(cut.data(), cut.size()));
}

// Resource 102 of type ZIPRES must be linked in and non-empty; with nothing set, ProcessSkin reads
// the skin from it.
TEST(SkinTest, ProcessSkinIsTheLinkedResourceUnlessSetAtStartUp) {
  const auto* res = platform::resources::Find("ZIPRES", 102);
  ASSERT_TRUE(res);
  ASSERT_GT(res->size, 0u);
  auto skin = ui::ProcessSkin();
  ASSERT_TRUE(skin);
  EXPECT_TRUE(skin->File("velmar_install_messagebox.xml"));

  // static keeps these bytes alive until the process ends, past this test.
  static const std::string other = ReadAll(testing_support::BuildDir() / "resources" / "skin.zip");
  ui::SetResourceZip(other.data(), other.size());
  EXPECT_NE(ui::ProcessSkin(), skin);  // read again from the new bytes
  // SetProcessSkin installs a skin object directly, here one built from a single in-memory file.
  ui::SetProcessSkin(ui::Skin::FromFiles({{"only.xml", "<Window/>"}}));
  EXPECT_TRUE(ui::ProcessSkin()->File("only.xml"));
}

TEST(SkinTest, ParsesImageReferences) {
  ui::ImageRef plain = ui::ParseImageRef("img/a.png");
  EXPECT_EQ(plain.file, "img/a.png");
  EXPECT_FALSE(plain.dest);
  // The long form takes quoted file, source and dest values, each rectangle given as four edges.
  ui::ImageRef full = ui::ParseImageRef("file='img/b.png' source='0,0,16,16' dest='2,3,18,19'");
  EXPECT_EQ(full.file, "img/b.png");
  ASSERT_TRUE(full.source);
  EXPECT_EQ(*full.source, (ui::Edges{0, 0, 16, 16}));
  ASSERT_TRUE(full.dest);
  EXPECT_EQ(*full.dest, (ui::Edges{2, 3, 18, 19}));
}

// Reads one pixel of a PNG through cairo. The stride is in bytes, so dividing it by 4 gives the
// row length in 32-bit ARGB pixels.
uint32_t PixelAt(const std::filesystem::path& png, int x, int y) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
  uint32_t v = data[y * cairo_image_surface_get_stride(s) / 4 + x];
  cairo_surface_destroy(s);
  return v;
}

TEST(RenderTest, DrawsColoursImagesStatesAndProgress) {
  ui_testing::PinFonts();
  ui::Loop loop;
  loop.ForceHeadless();
  std::string skin_zip = ReadAll(testing_support::BuildDir() / "resources" / "skin.zip");
  auto base = ui::Skin::FromZip(skin_zip.data(), skin_zip.size());
  // The button images are copied from the built skin, so the expected pixel colours come from its
  // assets.
  auto skin = ui::Skin::FromFiles({
      {"w.xml", R"(<Window size="100,60"><VerticalLayout bkcolor="#FF0000FF">
          <Progress name="p" height="10" bkcolor="#FF000000" forecolor="#FF00FF00" value="50"/>
          <Button name="b" height="40" width="40" normalimage="n.png" disabledimage="d.png" text="中文"/>
        </VerticalLayout></Window>)"},
      {"n.png", std::string(*base->File("img/primary_normal.png"))},
      {"d.png", std::string(*base->File("img/primary_disabled.png"))},
  });
  ui_testing::RecordingWindow w(loop);
  ASSERT_TRUE(w.Create({.window_class = "render", .layout = "w.xml", .skin = skin}));
  testing_support::TestSysroot sysroot;
  auto out = sysroot.path() / "frame.png";
  ASSERT_TRUE(w.RenderPng(out));
  // The window is 100 wide and the bar is 10 high at the top. A value of 50 fills it to x 50, so x
  // 10 shows the fore colour and x 90 the bar's background.
  EXPECT_EQ(PixelAt(out, 10, 5), 0xFF00FF00u);  // progress filled half
  EXPECT_EQ(PixelAt(out, 90, 5), 0xFF000000u);  // the rest of the bar
  // The button is 40 by 40 starting at y 10, so x 80 lies outside it.
  EXPECT_EQ(PixelAt(out, 80, 30), 0xFF0000FFu); // the window's colour beside the button
  EXPECT_EQ(PixelAt(out, 2, 12), 0xFF2D7DF6u);  // the button's normal image
  // Disabling the button changes which image is drawn at the same pixel.
  w.Find<ui::Button>("b")->SetEnabled(false);
  ASSERT_TRUE(w.RenderPng(out));
  EXPECT_EQ(PixelAt(out, 2, 12), 0xFFA9C8F8u);  // its disabled image
}

}  // namespace
