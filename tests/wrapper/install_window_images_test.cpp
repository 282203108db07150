// The install window's pictures without a display: the carousel download
// from a local server and its steps, the install button's and the logo's
// outer, skin and default images, and the time-bounded app detail.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "platform/ui/clock.h"
#include "platform/ui/skin.h"
#include "platform/winpath.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "wrapper/app_detail_fetch.h"
#include "wrapper/carousel_images.h"
#include "wrapper/headless_install_window.h"
#include "wrapper/install_window.h"
#include "wrapper/installer_res_path.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeGateway;
using testing_support::TestSysroot;

fs::path SkinImage(const std::string& name) { return testing_support::SourceDir() / "resources/skin/img" / name; }

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// the stream delivers no characters.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates any missing parent folders first, so callers can write straight into fresh sysroot
// paths. The stream is a temporary, so the file is flushed and closed when the statement ends.
void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Polls `done` for up to 30 s.
template <typename F>
bool WaitFor(F done) {
  // Checks the condition every 20 ms. After the deadline the condition is asked once more, so one
  // that became true during the last sleep still counts.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The product log (started once per process) from the previous call on.
std::string NewLogLines() {
  // The byte offset already handed out is kept across calls, so calling this once before a case
  // discards every earlier line and the next call returns only that case's lines.
  static size_t seen = 0;
  base::Logger& logger = base::Logger::Instance();
  logger.Start("velmars_install", std::ios_base::trunc);
  // Waits up to 10 s for queued log writes to reach the file, so lines from a window that was just
  // closed are present when the file is read.
  logger.WaitWritten(std::chrono::milliseconds(10000));
  const std::string text = Read(logger.log_path());
  // If the file is now shorter than the remembered offset, the whole text is returned instead of
  // calling substr with an out-of-range start.
  const std::string fresh = seen <= text.size() ? text.substr(seen) : text;
  seen = text.size();
  return fresh;
}

// A plain-HTTP server for pictures: /a.png and /b.png are skin pictures,
// /big.png a picture past the file cap, /page.png an HTML page, /gone.png a
// 404, /flaky.png fails the first request only.
FakeGateway::Options PictureServer() {
  FakeGateway::Options o;
  // With TLS off, server.Url hands out plain http addresses for the download code to fetch.
  o.tls = false;
  o.point_settings = false;
  o.name = "pictures";
  return o;
}

nlohmann::json PictureReplies(const fs::path& dir) {
  // big.png is the real logo followed by 9 << 20 bytes (9 MiB) of zeros, so its header is a valid
  // picture but its size is over the cap.
  Write(dir / "big.png", Read(SkinImage("logo.png")) + std::string(9u << 20, '\0'));
  // Keys are request paths. "file" serves that file's bytes, "body" sends literal text, and
  // "status" sets the reply code. The fail_first and fail_status pair makes the first request for
  // that path answer 503.
  return {{"/a.png", {{"file", SkinImage("logo.png").string()}}},
          {"/b.png", {{"file", SkinImage("sdk_bcc.png").string()}}},
          {"/big.png", {{"file", (dir / "big.png").string()}}},
          {"/page.png", {{"body", "<html>moved</html>"}}},
          {"/gone.png", {{"status", 404}, {"body", "gone"}}},
          {"/flaky.png", {{"fail_first", 1}, {"fail_status", 503}, {"file", SkinImage("logo.png").string()}}}};
}

// Each entry starts unloaded with an empty local path; the download code fills in path and loaded.
std::shared_ptr<std::vector<CarouselImage>> Images(const std::vector<std::string>& urls) {
  auto images = std::make_shared<std::vector<CarouselImage>>();
  for (const std::string& url : urls) images->emplace_back(false, url, "");
  return images;
}

TEST(CarouselTest, FolderNamesNeverComeFromUnusableAppIds) {
  struct Case {
    uint64_t channel;
    std::optional<std::string> app_id;
    const char* name;
  } cases[] = {
      {2000, std::string("com.sky.quest"), "2000_com.sky.quest"},
      {7, std::nullopt, "7_PlayHarbor"},
      {2000, std::string(""), "2000_PlayHarbor"},
      {2000, std::string("..\\..\\Windows"), "2000_PlayHarbor"},
      {2000, std::string(".."), "2000_PlayHarbor"},
  };
  // A usable id gives "channel_app-id". A missing, empty or path-like id ("..\\..\\Windows", "..")
  // falls back to the fixed name in the table, so the folder name carries no ".." or backslash
  // segments.
  for (const auto& c : cases) EXPECT_EQ(CarouselFolderName(c.channel, c.app_id), c.name);
}

TEST(CarouselTest, PicturesOfEachPosition) {
  // Builds one image per flag with a fixed path C:\t\carousel_i.png, so the loaded flags alone
  // decide each case.
  auto make = [](std::vector<bool> loaded) {
    std::vector<CarouselImage> images;
    for (size_t i = 0; i < loaded.size(); ++i) {
      images.emplace_back(loaded[i], "u", "C:\\t\\carousel_" + std::to_string(i) + ".png");
    }
    return images;
  };
  TestSysroot sysroot;
  // Maps a Windows-style path to its file inside the test sysroot, the form CarouselPicture
  // returns for a downloaded picture.
  auto host = [&](int i) { return sysroot.Host("C:\\t\\carousel_" + std::to_string(i) + ".png").string(); };
  struct Case {
    const char* what;
    std::vector<bool> loaded;
    std::vector<std::string> pictures;
  } cases[] = {
      {"none configured", {}, {"img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png", "img/carousel_3.png"}},
      {"two, both arrived", {true, true}, {host(0), host(1), "img/carousel_2.png", "img/carousel_3.png"}},
      {"two, one failed", {true, false},
       {"img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png", "img/carousel_3.png"}},
      {"five, all arrived", {true, true, true, true, true}, {host(0), host(1), host(2), host(3)}},
  };
  for (const auto& c : cases) {
    const std::vector<CarouselImage> images = make(c.loaded);
    // Worked rows: two loaded show host(0) and host(1), then skin pictures 2 and 3. One failure
    // puts the skin back at every position, not just the failed one. With five loaded, the four
    // positions take the first four and the fifth is never shown.
    for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(CarouselPicture(images, p), c.pictures[p]) << c.what << " " << p;
    // The expected flag comes from the table: true only when something is configured and position
    // 0 shows a download, which rules out the "none" and "one failed" rows.
    EXPECT_EQ(AllCarouselImagesLoaded(images), !c.loaded.empty() && c.pictures[0] != "img/carousel_0.png");
  }
}

TEST(CarouselTest, DownloadKeepsOnlyUsablePictures) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  // Served files are written under the sysroot's "served" folder, so big.png never lands in the
  // source tree.
  FakeGateway server(sysroot, PictureReplies(sysroot.path() / "served"), PictureServer());
  const std::string folder = "C:\\temp\\carousel";
  // A leftover file is planted in the target folder beforehand; the download must empty the folder
  // before writing.
  Write(sysroot.Host(folder) / "stale.txt", "left over");
  struct Case {
    const char* path;
    bool loaded;
  } cases[] = {{"/a.png", true},     {"/big.png", false},  {"/page.png", false},
               {"/gone.png", false}, {"/flaky.png", true}, {"/b.png", true}};
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(server.Url(c.path));
  auto images = Images(urls);
  // Runs on this thread, so every entry is settled by the time it returns.
  DownloadCarouselImages(images, folder);
  EXPECT_FALSE(fs::exists(sysroot.Host(folder) / "stale.txt"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const CarouselImage& image = (*images)[i];
    EXPECT_EQ(image.loaded.load(), cases[i].loaded) << cases[i].path;
    // The path is set by position even for refused entries, e.g. index 3 (/gone.png) still gets
    // carousel_3.png.
    EXPECT_EQ(image.path, folder + "\\carousel_" + std::to_string(i) + ".png");
    // Refused files are not left behind.
    EXPECT_EQ(fs::exists(sysroot.Host(image.path)), cases[i].loaded) << cases[i].path;
  }
  // The sixth entry is checked byte for byte against sdk_bcc.png, so a copy of the logo at that
  // slot would fail.
  EXPECT_EQ(Read(sysroot.Host((*images)[5].path)), Read(SkinImage("sdk_bcc.png")));
  // The flaky picture came through the second client after libcurl's 503.
  int flaky_requests = 0;
  for (const auto& r : server.Requests()) flaky_requests += r["path"] == "/flaky.png";
  // Two requests means one 503 followed by one successful retry, and no further attempts.
  EXPECT_EQ(flaky_requests, 2);
  // Five of six loaded is not enough: a single refusal keeps the whole set incomplete.
  EXPECT_FALSE(AllCarouselImagesLoaded(*images));
}

// A headless window on a fresh machine whose skin may carry extra files
// (app images, an app_label control).
class InstallWindowImagesTest : public HeadlessInstallWindowTest {
 protected:
  // The base fixture is set up first, then the product name that fallback folder names use is set.
  void SetUp() override {
    HeadlessInstallWindowTest::SetUp();
    ProductEnv::Instance().Init("PlayHarbor");
  }
  // Resets the process skin so a skin installed by UseSkin does not carry into the next test.
  void TearDown() override { ui::SetProcessSkin(nullptr); }

  // The product skin plus `extra` files; with_app_label adds that control.
  void UseSkin(const std::map<std::string, std::string>& extra, bool with_app_label) {
    const fs::path dir = sysroot_.path() / "skin";
    // The whole product skin is copied into the sysroot, so the extra files and layout edits never
    // touch the source tree.
    fs::copy(testing_support::SourceDir() / "resources/skin", dir, fs::copy_options::recursive);
    for (const auto& [name, bytes] : extra) Write(dir / name, bytes);
    if (with_app_label) {
      std::string layout = Read(dir / "velmar_install_ui.xml");
      const std::string anchor = "<VerticalLayout name=\"app_logo_card\" height=\"250\" visible=\"false\">";
      const size_t at = layout.find(anchor);
      // ASSERT returns from this helper only. If the layout no longer contains the exact tag, no
      // control is added and the skin is still installed.
      ASSERT_NE(at, std::string::npos);
      // The label goes right after the tag, making it the first child of the app_logo_card layout.
      layout.insert(at + anchor.size(), "<Control name=\"app_label\" width=\"96\" height=\"96\"/>");
      Write(dir / "velmar_install_ui.xml", layout);
    }
    ui::SetProcessSkin(ui::Skin::FromFolder(dir));
  }
  void ToInstallingCard() {
    // Switching to the installing card is what registers the carousel timer and shows position 0.
    window_->SwitchCard(window_->current_card(), "installing_card", false);
    window_->Update();
  }
  void Step() {
    // Moves the fake clock 5 s ahead, then drains every pending loop task, so a timer tick has
    // been handled before the test asserts.
    clock_->Advance(5s);
    while (loop_.RunPending()) {
    }
  }
  // The shown carousel picture is the background image of the display_card container.
  std::string DisplayPicture() { return window_->Find<ui::Container>("display_card")->bk_image; }
  std::vector<std::string> Dots() {
    std::vector<std::string> dots;
    for (int i = 0; i < 4; ++i) {
      // Each position has a dot button named carousel_i_btn; its background is the enabled or
      // disabled image.
      dots.push_back(window_->Find<ui::Control>(("carousel_" + std::to_string(i) + "_btn").c_str())->bk_image);
    }
    return dots;
  }
  std::string OuterFile(const std::string& app_id, const std::string& file) {
    // Returns the outer resource path for an app id; an unusable id yields "", as checked below.
    return GetInstallerResPath(app_id, file);
  }
};

const std::string kOn = "img/carousel_enable_btn.png";
const std::string kOff = "img/carousel_disable_btn.png";

TEST_F(InstallWindowImagesTest, CarouselShowsDownloadedPicturesOnlyAtConfiguredPositions) {
  FakeGateway server(sysroot_, PictureReplies(sysroot_.path() / "served"), PictureServer());
  GConfig& config = GConfig::Instance();
  // This id names the download folder 2000_com.sky.quest, checked a few lines down.
  config.install_config.app_id = "com.sky.quest";
  config.carousel_images = Images({server.Url("/a.png"), server.Url("/b.png")});
  Open();  // starts the download thread
  ToInstallingCard();
  std::vector<CarouselImage>& images = *config.carousel_images;
  // The download runs on its own thread, so the test polls until both entries report loaded.
  ASSERT_TRUE(WaitFor([&] { return AllCarouselImagesLoaded(images); }));
  const std::string folder = platform::winpath::Join(
      ProductEnv::Instance().GetTempDirectory(TempDirectory::InstallResources), "2000_com.sky.quest");
  EXPECT_EQ(images[1].path, folder + "\\carousel_1.png");
  const std::string first = sysroot_.Host(images[0].path).string();
  const std::string second = sysroot_.Host(images[1].path).string();

  struct Expect {
    std::string picture;
    unsigned index;
  } steps[] = {{second, 1}, {"img/carousel_2.png", 2}, {"img/carousel_3.png", 3}, {first, 0}, {second, 1}};
  for (const auto& e : steps) {
    Step();
    EXPECT_EQ(DisplayPicture(), e.picture);
    EXPECT_EQ(window_->carousel_index(), e.index);
    // Exactly one dot, the current position, shows the enabled image.
    std::vector<std::string> dots(4, kOff);
    dots[e.index] = kOn;
    EXPECT_EQ(Dots(), dots);
  }
  // The first picture of a later installing card is the downloaded one.
  window_->ShowFirstCarouselImage();
  EXPECT_EQ(DisplayPicture(), first);
}

TEST_F(InstallWindowImagesTest, OneFailedPictureKeepsTheSkinEverywhere) {
  FakeGateway server(sysroot_, PictureReplies(sysroot_.path() / "served"), PictureServer());
  GConfig& config = GConfig::Instance();
  // big.png is refused while a.png arrives, so the set stays incomplete.
  config.carousel_images = Images({server.Url("/big.png"), server.Url("/a.png")});
  Open();
  ToInstallingCard();
  // Right after switching cards the skin picture is shown, before any download result.
  EXPECT_EQ(DisplayPicture(), "img/carousel_0.png");
  // The last entry is written last: once it is in, the thread has ended.
  ASSERT_TRUE(WaitFor([&] { return (*config.carousel_images)[1].loaded.load(); }));
  EXPECT_FALSE((*config.carousel_images)[0].loaded.load());
  // With no app id set here, the folder falls back to the channel and product name.
  EXPECT_EQ(sysroot_.Host((*config.carousel_images)[0].path).parent_path().filename(), "2000_PlayHarbor");
  for (unsigned p = 1; p <= 4; ++p) {
    Step();
    // p % 4 wraps, so after four steps position 0 shows its skin picture again and no download is
    // ever used.
    EXPECT_EQ(DisplayPicture(), "img/carousel_" + std::to_string(p % 4) + ".png");
  }
}

TEST_F(InstallWindowImagesTest, DotClickJumpsAndTheTimerGoesOnFromThere) {
  Open();
  ToInstallingCard();
  EXPECT_EQ(DisplayPicture(), "img/carousel_0.png");
  // The timer is tied to the installing card container under the carousel timer id.
  EXPECT_TRUE(loop_.HasTimer(window_.get(), window_->Find<ui::Container>("installing_card"), kCarouselTimerId));
  // Clicking a dot jumps straight to that position; the following Steps go on from it, to 3 and
  // then 0.
  ASSERT_TRUE(window_->ClickControl("carousel_2_btn"));
  EXPECT_EQ(Dots(), (std::vector<std::string>{kOff, kOff, kOn, kOff}));
  EXPECT_EQ(DisplayPicture(), "img/carousel_2.png");
  EXPECT_EQ(window_->carousel_index(), 2u);
  Step();
  EXPECT_EQ(Dots(), (std::vector<std::string>{kOff, kOff, kOff, kOn}));
  EXPECT_EQ(DisplayPicture(), "img/carousel_3.png");
  Step();
  EXPECT_EQ(window_->carousel_index(), 0u);
  EXPECT_EQ(DisplayPicture(), "img/carousel_0.png");
  // Indexes past the last position wrap by their two low bits.
  window_->ShowCarouselImage(7);
  // 7 has low bits 11, so position 3.
  EXPECT_EQ(window_->carousel_index(), 3u);
  EXPECT_EQ(Dots(), (std::vector<std::string>{kOff, kOff, kOff, kOn}));
}

TEST_F(InstallWindowImagesTest, InstallingCardWithTheThirdPictureMatchesItsGolden) {
  Open();
  ToInstallingCard();
  ASSERT_TRUE(window_->ClickControl("carousel_2_btn"));
  window_->Update();
  const auto out = sysroot_.path() / "install_installing_card.png";
  // Renders the card after jumping to picture 2 and compares the file with the stored golden
  // image.
  ASSERT_TRUE(window_->RenderPng(out));
  ui_testing::ExpectMatchesGolden(out, "wrapper/golden/install_installing_card.png");
}

TEST_F(InstallWindowImagesTest, InstallButtonImagesFromOuterSkinOrDefault) {
  const std::string app_png = Read(SkinImage("main_btn_hover.png"));
  // The skin gets an app hover picture (stored under an upper-case name) and an app disable
  // picture, but no app normal picture.
  UseSkin({{"img/MAIN_APP_BTN_HOVER.png", app_png}, {"img/main_app_btn_disable.png", app_png}}, false);
  struct Case {
    const char* what;
    std::string app_id;
    bool outer;
    const char* source_trace;
    std::string normal, hot, disabled;
    const char* log;
  } cases[] = {
      {"outer file", "com.sky.quest", true, "web", "@outer", "img/MAIN_APP_BTN_HOVER.png" + std::string(),
       "img/main_app_btn_disable.png", "use outer resource. img/main_app_btn_normal.png "},
      {"skin app images", "com.sky.quest", false, "web", "img/main_btn_normal.png", "img/main_app_btn_hover.png",
       "img/main_app_btn_disable.png", "use inner app resource. img/main_app_btn_hover.png"},
      {"sdk run", "com.sky.quest", false, "PcbccSdk", "img/main_btn_normal.png", "img/main_btn_normal.png",
       "img/main_btn_disable.png", "use inner default bcc resource. img/main_btn_disable.png"},
      {"no target app", "", true, "web", "img/main_btn_normal.png", "img/main_btn_normal.png",
       "img/main_btn_disable.png", "use inner default bcc resource. img/main_btn_normal.png"},
      {"unusable app id", "..", true, "web", "img/main_btn_normal.png", "img/main_app_btn_hover.png",
       "img/main_app_btn_disable.png", "use inner app resource. img/main_app_btn_disable.png"},
  };
  // Outer files for the good id, and where "..\\" would have pointed.
  const std::string outer_normal = OuterFile("com.sky.quest", "img/main_app_btn_normal.png");
  // The outer normal image exists only for the usable id.
  Write(sysroot_.Host(outer_normal), app_png);
  const std::string res_root =
      platform::winpath::Join(ProductEnv::Instance().GetTempDirectory(TempDirectory::Root), "installer_res");
  // A decoy sits at the installer_res root; the ".." case must not pick it up.
  Write(sysroot_.Host(res_root + "\\img\\main_app_btn_normal.png"), app_png);
  EXPECT_EQ(OuterFile("..", "img/main_app_btn_normal.png"), "");
  // Outer files give the normal image. Otherwise the skin's app images are used, and a missing app
  // normal falls back to main_btn_normal. An sdk source trace or an empty id forces all default
  // images. ".." refuses the outer file yet still uses the skin's app images.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops earlier log lines so this case's log holds only this window's lines.
    NewLogLines();
    GConfig& config = GConfig::Instance();
    config.install_config.app_id = c.app_id;
    config.use_outer_resource = c.outer;
    config.install_config.source_trace = c.source_trace;
    Open();
    auto* button = window_->Find<ui::Button>("install_btn");
    // "@outer" in the table stands for the host path of the outer normal file.
    const std::string normal = c.normal == "@outer" ? sysroot_.Host(outer_normal).string() : c.normal;
    // Lookups ignore case; the name asked for is the one used.
    const std::string hot = c.hot == "img/MAIN_APP_BTN_HOVER.png" ? "img/main_app_btn_hover.png" : c.hot;
    EXPECT_EQ(button->normal_image, normal);
    EXPECT_EQ(button->hot_image, hot);
    // The pushed image is always the same as the hot image.
    EXPECT_EQ(button->pushed_image, hot);
    EXPECT_EQ(button->disabled_image, c.disabled);
    // Closing before reading the log makes sure the next Open builds a fresh window and this
    // window's lines are written.
    window_->Close(1);
    const std::string log = NewLogLines();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (c.normal == "@outer") {
      // The outer case also logs the full outer file path it used.
      EXPECT_NE(log.find(outer_normal), std::string::npos) << log;
    }
  }
}

TEST_F(InstallWindowImagesTest, AppLogoFromOuterFileFetchedIconOrDefault) {
  // Adds the app_label control, which is the target of the logo lookup.
  UseSkin({}, true);
  GConfig& config = GConfig::Instance();
  config.install_config.app_id = "com.sky.quest";
  config.use_outer_resource = true;
  NewLogLines();
  // No outer logo, no fetched icon: the default app image.
  config.app_id_from_source = true;
  Open();
  // Neither an outer logo nor a fetched icon exists, so the default app image is used.
  EXPECT_EQ(window_->Find<ui::Control>("app_label")->bk_image, "img/sdk_bcc.png");
  window_->Close(1);
  // The outer logo wins.
  const std::string logo = OuterFile("com.sky.quest", "img/app_logo.png");
  // The outer logo is written only now, so the first Open found nothing.
  Write(sysroot_.Host(logo), Read(SkinImage("logo.png")));
  Open();
  EXPECT_EQ(window_->Find<ui::Control>("app_label")->bk_image, sysroot_.Host(logo).string());
  window_->Close(1);
  // Without an app id from the source the label keeps the skin's image.
  config.use_outer_resource = false;
  config.app_id_from_source = false;
  Open();
  // With no app id from the source the label is left alone, and the skin gives that control no
  // image.
  EXPECT_EQ(window_->Find<ui::Control>("app_label")->bk_image, "");
  window_->Close(1);
  const std::string log = NewLogLines();
  // Each phase's log line appears in the one log read after all three windows closed.
  EXPECT_NE(log.find("warning. logo not exit. ec 0"), std::string::npos) << log;
  EXPECT_NE(log.find("use temp logo. path " + logo), std::string::npos) << log;
  EXPECT_NE(log.find("logo exist. use it"), std::string::npos) << log;
}

// The app-detail reply of the fake gateway for `pkg`, its icon on `icon`.
nlohmann::json DetailReply(const std::string& pkg, const std::string& icon) {
  // display_name and app_type are copied from this reply into the config; the icon URL is
  // downloaded.
  nlohmann::json d = {{"pkg_name", pkg},
                      {"app_name", "Sky Quest"},
                      {"icon", icon},
                      {"downloader_icon", icon},
                      {"game_type", 3}};
  nlohmann::json apps = nlohmann::json::object();
  apps[pkg] = d;
  nlohmann::json body = {{"code", 0}, {"data", {{"apps", apps}}}};
  // Reply code 200, with a body whose code is 0.
  return {{"status", 200}, {"json", body}};
}

constexpr char kDetailPath[] = "/v3/zwyz_get_app_detail";

TEST_F(InstallWindowImagesTest, AppDetailNamesTheWindowAndFetchesTheIcon) {
  FakeGateway pictures(sysroot_, PictureReplies(sysroot_.path() / "served"), PictureServer());
  struct Case {
    const char* what;
    std::string app_id;
    std::string icon_path;  // of the picture server
    bool icon_kept;
  } cases[] = {
      {"icon arrives", "com.sky.quest", "/a.png", true},
      {"icon missing", "com.sky.lost", "/gone.png", false},
      {"icon not a picture", "com.sky.page", "/page.png", false},
      {"id unusable as a file name", "../../sky", "/a.png", false},
  };
  // The gateway starts with no replies; each case installs its own.
  FakeGateway gateway(sysroot_, {});
  TestSysroot& sysroot = sysroot_;
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The icon URL points at the separate picture server, so its bytes decide whether the icon is
    // kept.
    gateway.SetReplies({{kDetailPath, DetailReply(c.app_id, pictures.Url(c.icon_path))}});
    NewLogLines();
    GConfig& config = GConfig::Instance();
    config.install_config.app_id = c.app_id;
    config.install_config.display_name = "Configured";
    config.install_config.app_type = 0;
    config.app_id_from_source = true;
    // The constructor fetches the detail before returning, so the results can be checked right
    // after.
    InstallWindow window(loop_);
    EXPECT_EQ(config.install_config.display_name, "Sky Quest");
    EXPECT_EQ(config.install_config.app_type, 3);
    EXPECT_EQ(window.window_title(), "Sky Quest");
    const std::string resources = ProductEnv::Instance().GetTempDirectory(TempDirectory::InstallResources);
    if (c.icon_kept) {
      // A kept icon is stored in the install-resources folder as <app id>.png.
      EXPECT_EQ(window.app_icon_path(), resources + "\\" + c.app_id + ".png");
      EXPECT_EQ(Read(sysroot.Host(window.app_icon_path())), Read(SkinImage("logo.png")));
    } else {
      EXPECT_EQ(window.app_icon_path(), "");
    }
    // The id always reaches the gateway as it is.
    ASSERT_EQ(gateway.Requests().size(), before + 1);
    // The request body carries the raw id, even "../../sky", which only the local file name
    // refuses.
    EXPECT_EQ(nlohmann::json::parse(FakeGateway::Body(gateway.Requests()[before]))["pkg_name"], c.app_id);
    before = gateway.Requests().size();
    const std::string log = NewLogLines();
    EXPECT_NE(log.find("FetchAppDetail display_name:Sky Quest"), std::string::npos) << log;
    // The failure line appears exactly when the icon is not kept.
    EXPECT_EQ(log.find("FetchAppDetail get icon failed.") == std::string::npos, c.icon_kept) << log;
    // Nothing was written outside the install-resources folder.
    EXPECT_FALSE(fs::exists(sysroot.Host(resources).parent_path().parent_path() / "sky.png"));
  }
}

TEST_F(InstallWindowImagesTest, AppDetailStopsForSdkPlaceholdersAndFailures) {
  // Every detail request answers 500.
  FakeGateway gateway(sysroot_, {{kDetailPath, {{"status", 500}, {"body", "down"}}}});
  struct Case {
    std::string app_id;
    size_t requests;
    const char* log;
  } cases[] = {
      {"com.pcbccsdk.install.", 0, "FetchAppDetail return."},
      {"com.pcbccsdk.install.game42", 0, "FetchAppDetail return."},
      {"", 0, "FetchAppDetail return."},
      {"com.sky.down", 1, "GetAppDetail failed."},
  };
  // Placeholder sdk ids and an empty id return before any request; only com.sky.down reaches the
  // gateway and logs the failure.
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    NewLogLines();
    GConfig& config = GConfig::Instance();
    config.install_config.app_id = c.app_id;
    config.install_config.display_name = "Configured";
    config.app_id_from_source = true;
    InstallWindow window(loop_);
    // No usable reply, so the configured name stays.
    EXPECT_EQ(config.install_config.display_name, "Configured");
    EXPECT_EQ(window.app_icon_path(), "");
    EXPECT_EQ(gateway.Requests().size() - before, c.requests);
    before = gateway.Requests().size();
    const std::string log = NewLogLines();
    EXPECT_NE(log.find("FetchAppDetail start."), std::string::npos) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(InstallWindowImagesTest, HangingGatewayDoesNotHoldTheWindowBack) {
  // The timing scale shortens the window's wait for the detail, so the test does not sit through
  // the full limit.
  sysroot_.WriteJson("settings.json", {{"timing_scale", 0.05}});
  // "hang" means the server never answers this path.
  auto gateway = std::make_unique<FakeGateway>(sysroot_, nlohmann::json{{kDetailPath, {{"hang", true}}}});
  GConfig& config = GConfig::Instance();
  config.install_config.app_id = "com.sky.quest";
  config.install_config.display_name = "Configured";
  config.app_id_from_source = true;
  {
    InstallWindow window(loop_);  // returns after the scaled limit
    EXPECT_EQ(config.install_config.display_name, "Configured");
    EXPECT_EQ(window.window_title(), "Configured");
    // The window still builds, with the configured title.
    ASSERT_TRUE(window.CreateWindow());
  }
  // The hung request did reach the server.
  EXPECT_TRUE(WaitFor([&] { return gateway->Requests().size() == 1; }));
  // The late answer has nothing left to write to; the thread ends with the
  // server.
  gateway.reset();
  // Counts detail fetches still in flight. Reaching zero after the server is gone shows the hung
  // fetch ended.
  EXPECT_TRUE(WaitFor([] { return AppDetailFetchesRunning() == 0; }));
  // The late answer never overwrote the configured name.
  EXPECT_EQ(config.install_config.display_name, "Configured");
}

}  // namespace
