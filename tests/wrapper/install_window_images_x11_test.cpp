// The install window's carousel on a real X server: downloaded pictures
// drawn at their positions and the dots clicked by name with xdotool.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "platform/ui/clock.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"
#include "wrapper/carousel_images.h"
#include "wrapper/install_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// The colour of pixel (x, y) of a screenshot of `window`.
Rgb PixelOf(ui::WindowHandle window, const fs::path& shot, int x, int y) {
  // When the screenshot cannot be taken, the default Rgb is returned with every channel at -1, so
  // callers read any negative channel as "no sample".
  if (!ui_testing::CaptureWindow(window, shot)) return {};
  std::string out;
  // ImageMagick's fx expression reads each channel of pixel (x, y) as a value from 0 to 1, scales
  // it by 255 and prints the three channels as "r,g,b" on standard output.
  testing_support::RunProgram(
      {"convert", shot.string(), "-format", "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                                                "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," +
                                                std::to_string(y) + "}.g)],%[fx:int(255*p{" + std::to_string(x) +
                                                "," + std::to_string(y) + "}.b)]",
       "info:"},
      &out);
  Rgb rgb;
  // Any output that does not give three integers, such as empty output when convert fails, also
  // yields the -1 default.
  if (std::sscanf(out.c_str(), "%d,%d,%d", &rgb.r, &rgb.g, &rgb.b) != 3) return {};
  return rgb;
}

// Polls every 50 ms until done() holds or the limit passes. The extra call after the deadline
// means a condition that turns true at the very end still counts.
template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Two plain 664x400 pictures, one red and one lime, are served over plain HTTP and configured as
// carousel entries 0 and 1. Clicking dots 1, 2 and 0 then samples pixel (40,100) after each click.
TEST(InstallWindowImagesX11Test, DotsShowDownloadedAndSkinPictures) {
  ui_testing::PinFonts();
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  testing_support::TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  const fs::path served = sysroot.path() / "served";
  fs::create_directories(served);
  for (const char* colour : {"red", "lime"}) {
    ASSERT_EQ(testing_support::RunProgram({"convert", "-size", "664x400", std::string("xc:") + colour,
                                           (served / (std::string(colour) + ".png")).string()}),
              0);
  }
  testing_support::FakeGateway::Options options;
  options.tls = false;
  options.point_settings = false;
  options.name = "pictures";
  testing_support::FakeGateway server(sysroot,
                                      {{"/red.png", {{"file", (served / "red.png").string()}}},
                                       {"/lime.png", {{"file", (served / "lime.png").string()}}}},
                                      options);
  GConfig& config = GConfig::Instance();
  config.default_install_directory = "C:\\Program Files\\Corvane\\PlayHarbor";
  config.install_config.app_id = "com.sky.quest";
  config.carousel_images = std::make_shared<std::vector<CarouselImage>>();
  config.carousel_images->emplace_back(false, server.Url("/red.png"), "");
  config.carousel_images->emplace_back(false, server.Url("/lime.png"), "");

  ui::Loop& loop = ui::Loop::Current();
  // A real display is required because a headless loop paints nothing that a screenshot could
  // capture.
  ASSERT_FALSE(loop.headless());
  // Timers wait for the test's clock: only clicks move the carousel.
  loop.SetClock(std::make_shared<ui::ManualClock>());
  InstallWindow window(loop);
  ASSERT_TRUE(window.CreateWindow());
  window.ShowStartUI();
  window.Show();
  // The carousel is sampled on the installing card, so the window moves there before any dot is
  // clicked.
  window.SwitchCard(window.current_card(), "installing_card", false);
  // All configured pictures must be downloaded before clicking. Otherwise a sample could be taken
  // before the served colour is drawn.
  ASSERT_TRUE(WaitFor([&] { return AllCarouselImagesLoaded(*config.carousel_images); }));

  const fs::path shot = sysroot.path() / "shot.png";
  // The driver runs on its own thread because this thread must keep running the UI loop to paint
  // frames and handle the clicks. On any failure it returns early with fewer than three samples,
  // and the size check below catches that.
  auto driver = std::async(std::launch::async, [&]() -> std::vector<Rgb> {
    std::vector<Rgb> seen;
    auto w = ui_testing::WaitForWindow("velmars_install", 20s);
    if (!w) return seen;
    // The order 1, 2, 0 starts away from position 0, which is shown at first, so every click has
    // to change the picture.
    for (const char* dot : {"carousel_1_btn", "carousel_2_btn", "carousel_0_btn"}) {
      if (!ui_testing::ClickByName(*w, dot)) return seen;
      // rgb starts at -1, so the first reading never counts as settled. At least two equal
      // readings in a row are needed.
      Rgb rgb;
      // The picture changes with the next frame; sample until it settles.
      WaitFor(
          [&] {
            Rgb now = PixelOf(*w, shot, 40, 100);
            const bool same = now.r == rgb.r && now.g == rgb.g && now.b == rgb.b;
            rgb = now;
            // Two equal readings in a row that are not the -1 default count as settled. If 10 s
            // pass first, the last reading is kept and the colour checks below judge it.
            return same && now.r >= 0;
          },
          10s);
      seen.push_back(rgb);
    }
    return seen;
  });
  // wait_for(0ms) only polls the future, so the loop on this thread keeps running until the driver
  // has returned.
  loop.RunUntil([&] { return driver.wait_for(0ms) == std::future_status::ready; });
  const std::vector<Rgb> seen = driver.get();
  ASSERT_EQ(seen.size(), 3u);
  // Position 1: the downloaded green picture.
  EXPECT_TRUE(seen[0].g > 200 && seen[0].r < 60 && seen[0].b < 60) << seen[0].r << "," << seen[0].g << "," << seen[0].b;
  // Position 2: beyond the configured two, the skin's warm picture.
  EXPECT_TRUE(seen[1].r > 230 && seen[1].g > 200 && seen[1].b > 180) << seen[1].r << "," << seen[1].g << ","
                                                                      << seen[1].b;
  // Position 0: the downloaded red picture.
  EXPECT_TRUE(seen[2].r > 200 && seen[2].g < 60 && seen[2].b < 60) << seen[2].r << "," << seen[2].g << "," << seen[2].b;
  // The last dot clicked was carousel_0_btn, so the window's index must be back at 0.
  EXPECT_EQ(window.carousel_index(), 0u);
  window.Close(1);
}

}  // namespace
