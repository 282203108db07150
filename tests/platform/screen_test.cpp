/*
 * Checks that screen size in pixels and millimetres and the logical DPI are read from the X server
 * named by DISPLAY, and that the read fails when no server answers. It also checks how the Xft.dpi
 * entry is parsed from resource text.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/xvfb.h"

namespace {

TEST(ScreenTest, FactsFromTheServer) {
  testing_support::Xvfb xvfb("1920x1080x24", {"-dpi", "120"});
  ASSERT_FALSE(xvfb.display().empty());
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  std::optional<platform::screen::ScreenFacts> facts;
  // Polls up to 40 times at 50 ms intervals, about two seconds, while the virtual server starts.
  for (int i = 0; i < 40 && !facts; ++i) {
    facts = platform::screen::ReadScreenFacts();
    if (!facts) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width_px, 1920);
  EXPECT_EQ(facts->height_px, 1080);
  // 1920 / 120 gives 16 inches, and 16 × 25.4 gives 406.4 mm.
  EXPECT_EQ(facts->width_mm, 406);  // 1920 px at 120 dpi
  EXPECT_EQ(facts->logical_dpi, 120);
}

TEST(ScreenTest, NoDisplay) {
  unsetenv("DISPLAY");
  EXPECT_FALSE(platform::screen::ReadScreenFacts());
  setenv("DISPLAY", ":65000", 1);  // nobody there
  EXPECT_FALSE(platform::screen::ReadScreenFacts());
}

TEST(ScreenTest, DesktopScalingResource) {
  EXPECT_EQ(platform::screen::XftDpiOf("Xft.antialias:\t1\nXft.dpi:\t144\n"), 144);
  // A fractional value comes back as 96.
  EXPECT_EQ(platform::screen::XftDpiOf("Xft.dpi: 96.4"), 96);
  // Text without an Xft.dpi entry, and empty text, both give 0.
  EXPECT_EQ(platform::screen::XftDpiOf("Xcursor.size: 24\n"), 0);
  EXPECT_EQ(platform::screen::XftDpiOf(""), 0);
}

}  // namespace
