// The install window without a display: the state table, the cards and
// their heights, the failure texts, the consent and install-button rules,
// the close guard and the texts of sizes and folders.
#include "wrapper/install_window.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "platform/sysroot.h"
#include "platform/ui/clock.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "telemetry/reporter.h"
#include "tool/cancel_install.h"
#include "wrapper/headless_install_window.h"
#include "wrapper/waiting_install.h"

namespace {

using namespace std::chrono_literals;

// Builds a notification with only its state, percent and component type set. The optionals that
// are left unset model a record that lacks those values.
InstallNotifyRecord Record(InstallProgressState state, std::optional<double> percent = std::nullopt,
                           std::optional<int32_t> type = std::nullopt) {
  InstallNotifyRecord r;
  r.state = static_cast<int32_t>(state);
  r.percent = percent;
  r.component_type = type;
  return r;
}

TEST(InstallWindowTexts, ProgressViewTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    InstallNotifyRecord record;
    double share;
    const char* verb;
    const char* text;
    int value;
  } cases[] = {
      {Record(InstallProgressState::Downloading, 50.0), 0.18, "安装", "9.00% 正在下载掌玩云舟组件，请稍候...", 9},
      {Record(InstallProgressState::Downloading), 1.0, "安装", "0.00% 正在下载掌玩云舟组件，请稍候...", 0},
      {Record(InstallProgressState::Downloading, 42.5, 2), 1.0, "安装", "42.50% 正在下载虚拟化组件，请稍候...", 42},
      {Record(InstallProgressState::Downloading, nan), 1.0, "安装", "0.00% 正在下载掌玩云舟组件，请稍候...", 0},
      {Record(InstallProgressState::Downloading, 250.0), 1.0, "安装", "100.00% 正在下载掌玩云舟组件，请稍候...", 100},
      {Record(InstallProgressState::Downloading, -3.0), 1.0, "安装", "0.00% 正在下载掌玩云舟组件，请稍候...", 0},
      {Record(InstallProgressState::Installing), 0.18, "安装", "正在安装掌玩云舟组件，请稍候...", 18},
      {Record(InstallProgressState::Installing, 10.0, 12), 1.0, "运行", "正在运行岚引擎，请稍候...", 100},
      {Record(InstallProgressState::Installing, 10.0, 40), 1.0, "安装", "正在安装，请稍候...", 100},
  };
  for (const auto& c : cases) {
    auto view = ProgressViewOf(c.record, c.share, c.verb);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->text, c.text);
    EXPECT_EQ(view->value, c.value) << c.text;
  }
  // InstallStart produces no view, so the label and bar are left as they were.
  EXPECT_FALSE(ProgressViewOf(Record(InstallProgressState::InstallStart), 1.0, "安装"));
}

// Names are looked up by index with range checks. Indices 13 and -1 fall outside the table and
// give empty text instead of failing. Index 7 is inside the table but has no name. A missing type
// gives the product component's name.
TEST(InstallWindowTexts, ComponentNamesAreBoundsChecked) {
  EXPECT_EQ(ComponentDisplayName(std::nullopt), "掌玩云舟组件");
  EXPECT_EQ(ComponentDisplayName(0), "Other");
  EXPECT_EQ(ComponentDisplayName(3), "Android子系统");
  EXPECT_EQ(ComponentDisplayName(7), "");
  EXPECT_EQ(ComponentDisplayName(12), "岚引擎");
  EXPECT_EQ(ComponentDisplayName(13), "");
  EXPECT_EQ(ComponentDisplayName(-1), "");
}

// With install_ui 1 the same text appears whatever the code. With install_ui 0, codes 1, 2 and 6
// give the network text and the others give the generic retry text.
TEST(InstallWindowTexts, FailureTextTable) {
  struct Case {
    int32_t install_ui, error_code;
    const char* text;
  } cases[] = {
      {0, 5, "安装失败，请重试"},          {0, 6, "网络下载失败，请检查网络后重新安装"},
      {0, 1, "网络下载失败，请检查网络后重新安装"}, {0, 2, "网络下载失败，请检查网络后重新安装"},
      {0, 102, "安装失败，请重试"},        {1, 6, "安装失败，请重新尝试下载"},
      {1, 0, "安装失败，请重新尝试下载"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureText(c.install_ui, c.error_code), c.text);
}

// These cases fit a base height of 580. Add 16 when space is required, since the space line is
// shown, and subtract 16 when flag bit 2 is set. 4|1 is 5, which leaves bit 2 clear, so that case
// stays at 596 like flags 0.
TEST(InstallWindowTexts, CustomCardHeights) {
  const uint64_t k20GiB = 20ULL << 30;
  EXPECT_EQ(CustomCardHeight(k20GiB, 0), 596);
  EXPECT_EQ(CustomCardHeight(k20GiB, 2), 580);
  EXPECT_EQ(CustomCardHeight(0, 0), 580);
  EXPECT_EQ(CustomCardHeight(0, 2), 564);
  EXPECT_EQ(CustomCardHeight(k20GiB, 4 | 1), 596);
}

// Units switch at exact powers of 1024 and always keep two decimals, so 1023 stays in bytes and
// 1024 becomes "1.00 KB".
TEST(InstallWindowTexts, SizesFoldersAndSpaceApps) {
  EXPECT_EQ(InstallUI::FormatSize(1536), "1.50 KB");
  EXPECT_EQ(InstallUI::FormatSize(512), "512.00 B");
  EXPECT_EQ(InstallUI::FormatSize(1023), "1023.00 B");
  EXPECT_EQ(InstallUI::FormatSize(1024), "1.00 KB");
  EXPECT_EQ(InstallUI::FormatSize(1048576), "1.00 MB");
  EXPECT_EQ(InstallUI::FormatSize(20ULL << 30), "20.00 GB");
  EXPECT_EQ(InstallUI::FormatSize(3ULL << 40), "3.00 TB");
  // The data folder sits beside the install folder, named after it with "Data" appended. The
  // download folder is "Component" inside the data folder. A trailing backslash is dropped first,
  // so "E:\PlayHarbor\" gives "E:\PlayHarborData".
  DerivedFolders f = DeriveFolders("D:\\Games\\PlayHarbor");
  EXPECT_EQ(f.data, "D:\\Games\\PlayHarborData");
  EXPECT_EQ(f.download, "D:\\Games\\PlayHarborData\\Component");
  EXPECT_EQ(DeriveFolders("E:\\PlayHarbor\\").data, "E:\\PlayHarborData");
  // The listed app id and ids that extend it with a further dot-separated part both wait for
  // space. Other ids do not, and neither does a missing id.
  EXPECT_TRUE(ButtonWaitsForSpace(std::string("com.corvane.pcgame.cmgp.skirmhd")));
  EXPECT_TRUE(ButtonWaitsForSpace(std::string("com.corvane.pcgame.cmgp.skirmhd.zwyz_client")));
  EXPECT_FALSE(ButtonWaitsForSpace(std::string("com.example.game")));
  EXPECT_FALSE(ButtonWaitsForSpace(std::nullopt));
}

// A headless window on a fresh machine, shown as a user would see it (an
// idle hook makes the loop interactive, so the start card waits).
class InstallWindowTest : public HeadlessInstallWindowTest {};

// The flags are set before Open because the window reads the configuration when it is created. The
// 9 and 18 below are what the table above yields for a 0.18 share.
TEST_F(InstallWindowTest, StateTableDrivesTheInstallingCard) {
  GConfig::Instance().ctrl_flags = 4;
  Open();
  auto* label = Get<ui::Label>("installing_precent_label");
  auto* bar = Get<ui::Progress>("installing_progress");
  auto* close = Get<ui::Button>("close_btn");
  window_->OnInstallCtrl(Record(InstallProgressState::Downloading, 50.0));
  EXPECT_EQ(label->text(), "9.00% 正在下载掌玩云舟组件，请稍候...");
  EXPECT_EQ(bar->value(), 9);
  // Between InstallStart and Installed the window is busy, and the close button is both hidden and
  // disabled, so the user cannot close the window mid-install.
  window_->OnInstallCtrl(Record(InstallProgressState::InstallStart));
  EXPECT_TRUE(window_->busy());
  EXPECT_FALSE(close->visible());
  EXPECT_FALSE(close->enabled());
  window_->OnInstallCtrl(Record(InstallProgressState::Installing));
  EXPECT_EQ(label->text(), "正在安装掌玩云舟组件，请稍候...");
  EXPECT_EQ(bar->value(), 18);
  window_->OnInstallCtrl(Record(InstallProgressState::Installed));
  EXPECT_FALSE(window_->busy());
  EXPECT_TRUE(close->visible() && close->enabled());
}

TEST_F(InstallWindowTest, FailureShowsRedTextAndKeepsTheWindowOpen) {
  // error_code is read only when the Error record arrives and is turned into text by the failure
  // table (install_ui 0, code 6 gives the network text). The red text colour is written as ARGB.
  GConfig::Instance().error_code = 6;
  Open();
  window_->OnInstallCtrl(Record(InstallProgressState::InstallStart));
  window_->OnInstallCtrl(Record(InstallProgressState::Error));
  auto* label = Get<ui::Label>("installing_precent_label");
  EXPECT_EQ(label->text(), "网络下载失败，请检查网络后重新安装");
  EXPECT_EQ(label->text_colour, 0xFFFF3F3Fu);
  EXPECT_FALSE(window_->busy());
  EXPECT_TRUE(window_->is_open());
  GConfig::Instance().error_code = 5;
  // A cancellation reads error_code again, so changing it to 5 in between changes the text. The
  // close button becomes usable after the failure.
  window_->OnInstallCtrl(Record(InstallProgressState::Canceled));
  EXPECT_EQ(label->text(), "安装失败，请重试");
  EXPECT_TRUE(Get<ui::Button>("close_btn")->enabled());
}

// OnInstallState called from another thread only posts work. Nothing changes until this thread
// drains the loop, which RunPending does for as long as it returns true. Ending at 60 shows the
// two posts ran in the order they were sent.
TEST_F(InstallWindowTest, StatesPostedFromAnotherThreadArriveInOrder) {
  Open();
  std::thread([w = window_] {
    w->OnInstallState(Record(InstallProgressState::Downloading, 30.0));
    w->OnInstallState(Record(InstallProgressState::Downloading, 60.0));
  }).join();
  while (loop_.RunPending()) {
  }
  EXPECT_EQ(Get<ui::Progress>("installing_progress")->value(), 60);
}

// Each case reopens the window with fresh configuration values. The start card is always 480 tall,
// the custom card takes the height CustomCardHeight gives, and going back restores 480 and hides
// the custom card.
TEST_F(InstallWindowTest, CardsAndHeights) {
  struct Case {
    uint64_t required;
    int32_t flags;
    int height;
  } cases[] = {{20ULL << 30, 0, 596}, {20ULL << 30, 2, 580}, {0, 2, 564}};
  for (const auto& c : cases) {
    GConfig::Instance().disk_space_required = c.required;
    GConfig::Instance().ctrl_flags = c.flags;
    Open();
    EXPECT_EQ(window_->current_card(), "install_start_card");
    EXPECT_EQ(window_->client_size().h, 480);
    ASSERT_TRUE(window_->ClickControl("expand_btn"));
    EXPECT_EQ(window_->current_card(), "custom_install_card");
    EXPECT_EQ(window_->client_size().h, c.height);
    EXPECT_TRUE(Get<ui::Container>("custom_install_card")->IsVisibleInTree());
    EXPECT_EQ(Get<ui::Container>("space_info_layout")->visible(), c.required > 0);
    // Update runs before the next click, which targets a control on the newly shown card.
    window_->Update();
    ASSERT_TRUE(window_->ClickControl("expand_label"));
    EXPECT_EQ(window_->current_card(), "install_start_card");
    EXPECT_EQ(window_->client_size().h, 480);
    EXPECT_FALSE(Get<ui::Container>("custom_install_card")->IsVisibleInTree());
    window_->Close(1);
  }
}

// Switching between two cards that have no listed transition only records the new card's name. The
// old card stays visible and the window stays open.
TEST_F(InstallWindowTest, UnlistedPairOnlyRecordsTheCard) {
  Open();
  window_->SwitchCard("install_start_card", "install_complete_card", false);
  EXPECT_EQ(window_->current_card(), "install_complete_card");
  EXPECT_TRUE(window_->is_open());
  EXPECT_TRUE(Get<ui::Container>("install_start_card")->visible());
}

// Consent is required in every case. For the app ids that wait for space, 1<<62 bytes can never be
// free, so the button stays disabled; a requirement of 1 byte lets it enable. A second click
// withdraws consent and disables the button again whatever the space.
TEST_F(InstallWindowTest, ConsentEnablesTheInstallButton) {
  struct Case {
    const char* app_id;
    uint64_t required;
    bool enabled_after_consent;
  } cases[] = {
      {"com.example.game", 1ULL << 62, true},
      {"com.corvane.pcgame.cmgp.skirmhd", 1ULL << 62, false},
      {"com.corvane.pcgame.cmgp.skirmhd.zwyz_client", 1ULL << 62, false},
      {"com.corvane.pcgame.cmgp.skirmhd", 1, true},
  };
  for (const auto& c : cases) {
    GConfig::Instance().install_config.app_id = c.app_id;
    GConfig::Instance().disk_space_required = c.required;
    Open();
    auto* button = Get<ui::Button>("install_btn");
    EXPECT_FALSE(button->enabled());
    ASSERT_TRUE(window_->ClickControl("authorize_option"));
    EXPECT_TRUE(Get<ui::Option>("authorize_option")->selected());
    EXPECT_TRUE(GConfig::Instance().authorize_checked);
    EXPECT_EQ(button->enabled(), c.enabled_after_consent) << c.app_id;
    EXPECT_EQ(button->disabled_text_colour, 0xFFFF9595u);
    window_->Update();
    ASSERT_TRUE(window_->ClickControl("authorize_option"));
    EXPECT_FALSE(button->enabled());
    EXPECT_FALSE(GConfig::Instance().authorize_checked);
    window_->Close(1);
  }
}

// An unreachable requirement makes the free-space line start with "剩余" in red and marks space as
// not enough.
TEST_F(InstallWindowTest, SpaceLineTextsAndColours) {
  GConfig::Instance().disk_space_required = 1ULL << 62;
  Open();
  auto* left = Get<ui::Label>("left_space_label");
  EXPECT_EQ(Get<ui::Label>("need_space_label")->text(), "所需剩余空间" + InstallUI::FormatSize(1ULL << 62));
  EXPECT_EQ(left->text().rfind("剩余", 0), 0u) << left->text();
  EXPECT_EQ(left->text_colour, 0xFFFF3F3Fu);
  EXPECT_FALSE(window_->disk_space_enough());
  // Space enough again: the 3-second timer repaints the line while the
  // custom card is open.
  GConfig::Instance().disk_space_required = 1;
  // The requirement is lowered before the custom card opens, so the next timer tick, fired by
  // advancing the manual clock 3 s, reads the new value and repaints the line in grey.
  ASSERT_TRUE(window_->ClickControl("expand_btn"));
  clock_->Advance(3s);
  while (loop_.RunPending()) {
  }
  EXPECT_EQ(left->text().rfind("可用空间", 0), 0u) << left->text();
  EXPECT_EQ(left->text_colour, 0xFF97969Au);
  EXPECT_TRUE(window_->disk_space_enough());
}

// With no requirement the space line is hidden, no disk-space timer is registered on its label,
// and space always counts as enough.
TEST_F(InstallWindowTest, NoSpaceRequiredHidesTheLineAndStartsNoTimer) {
  GConfig::Instance().disk_space_required = 0;
  Open();
  EXPECT_FALSE(Get<ui::Container>("space_info_layout")->visible());
  EXPECT_FALSE(loop_.HasTimer(window_.get(), Get<ui::Label>("left_space_label"), kDiskSpaceTimerId));
  EXPECT_TRUE(window_->disk_space_enough());
}

// Each click flips the option's value in install_config. These options start at 1, so the first
// click stores 0 and the second stores 1 again. desktop_link_toggled records that the user changed
// the desktop link option.
TEST_F(InstallWindowTest, OptionsStoreTheirNewState) {
  Open();
  ASSERT_TRUE(window_->ClickControl("expand_btn"));
  window_->Update();
  ASSERT_TRUE(window_->ClickControl("desktop_link_option"));
  EXPECT_EQ(GConfig::Instance().install_config.create_desktop_link, 0u);
  EXPECT_TRUE(GConfig::Instance().desktop_link_toggled);
  ASSERT_TRUE(window_->ClickControl("start_menu_option"));
  EXPECT_EQ(GConfig::Instance().install_config.create_start_menu_link, 0u);
  ASSERT_TRUE(window_->ClickControl("auto_start_option"));
  EXPECT_EQ(GConfig::Instance().install_config.auto_start_market, 0u);
  ASSERT_TRUE(window_->ClickControl("auto_start_option"));
  EXPECT_EQ(GConfig::Instance().install_config.auto_start_market, 1u);
}

// SetBusy(true) arms a guard timer on the close button, and RequestClose is refused while busy. On
// the manual clock the guard has not lifted after 19 s but has after 20 s. It then shows and
// enables close and leaves no timer behind, even though busy was set twice.
TEST_F(InstallWindowTest, CloseGuardLiftsAfterItsPeriodAndStartsOnce) {
  Open();
  auto* close = Get<ui::Button>("close_btn");
  window_->SetBusy(true);
  EXPECT_TRUE(loop_.HasTimer(window_.get(), close, kCloseGuardTimerId));
  window_->SetBusy(false);
  window_->SetBusy(true);
  window_->RequestClose();  // refused while busy
  EXPECT_TRUE(window_->is_open());
  clock_->Advance(19s);
  while (loop_.RunPending()) {
  }
  EXPECT_TRUE(window_->busy());
  clock_->Advance(1s);
  while (loop_.RunPending()) {
  }
  EXPECT_FALSE(window_->busy());
  EXPECT_TRUE(close->visible() && close->enabled());
  EXPECT_FALSE(loop_.HasTimer(window_.get(), close, kCloseGuardTimerId));
}

TEST_F(InstallWindowTest, PickedFolderOnNtfsGetsTheProductFolder) {
  // drives/c inside the sysroot serves as drive C:. The folder_picker setting is a command whose
  // output is taken as the chosen folder, so "echo" answers C:\Games at once.
  const auto c_root = sysroot_.path() / "drives" / "c";
  std::filesystem::create_directories(c_root / "Games");
  sysroot_.WriteJson("settings.json", {{"folder_picker", {"echo", (c_root / "Games").string()}}});
  platform::ResetSysrootCaches();
  Open();
  ASSERT_TRUE(window_->ClickControl("expand_btn"));
  window_->Update();
  ASSERT_TRUE(window_->ClickControl("browse_btn"));
  // The chooser runs beside the window; its answer arrives through the loop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The 20 s deadline keeps the loop from spinning forever if no answer arrives. The directory is
  // compared with its default, the value it holds before any choice.
  loop_.RunUntil([&] {
    return window_->install_directory() != "C:\\Program Files\\Corvane\\PlayHarbor" ||
           std::chrono::steady_clock::now() > deadline;
  });
  // The product folder name is appended to the picked folder.
  EXPECT_EQ(window_->install_directory(), "C:\\Games\\PlayHarbor");
  EXPECT_EQ(Get<ui::Edit>("install_path_edit")->text(), "C:\\Games\\PlayHarbor");
}

// Drive F is declared FAT32 and removable, so choosing a folder on it only shows the advice box. A
// UNC share and a path longer than 300 characters are refused too. Neither the directory nor the
// edit box changes.
TEST_F(InstallWindowTest, FolderOutsideNtfsOrDrivesKeepsTheDirectory) {
  sysroot_.WriteJson("drives.json", {{"F", {{"fs", "FAT32"}, {"type", "removable"}}}});
  platform::ResetSysrootCaches();
  Open();
  const std::string before = window_->install_directory();
  window_->ChooseFolder("F:\\Stick");  // the advice box; nobody answers it here
  EXPECT_EQ(window_->install_directory(), before);
  window_->ChooseFolder("\\\\server\\share");
  window_->ChooseFolder("C:\\" + std::string(300, 'x'));
  EXPECT_EQ(window_->install_directory(), before);
  EXPECT_EQ(Get<ui::Edit>("install_path_edit")->text(), before);
}

TEST_F(InstallWindowTest, AutoInstallLeavesTheStartCardAtOnce) {
  // install_mode 1 starts the install during Open, so the start card is never left showing.
  GConfig::Instance().install_config.install_mode = 1;
  Open();
  EXPECT_TRUE(window_->auto_install());
  EXPECT_TRUE(window_->install_started());
  EXPECT_EQ(window_->current_card(), "installing_card");
  EXPECT_TRUE(Get<ui::Container>("installing_card")->IsVisibleInTree());
  EXPECT_FALSE(Get<ui::Container>("install_start_card")->IsVisibleInTree());
}

// The window is clamped to x in 0..616 (1280-664) and y in 0..320 (800-480). For example, 2000
// becomes 616 and 700 becomes 320. Only a pair with both values set is used; a missing left or top
// means the window is centred.
TEST_F(InstallWindowTest, PositionOptionsPlaceTheWindow) {
  // The headless screen is 1280x800: centred, a 664x480 window is at 308,160.
  struct Case {
    std::optional<int32_t> left, top;
    ui::Point at;
  } cases[] = {
      {120, 70, {120, 70}},
      // Kept within the screen: the caption and its close button stay reachable.
      {-20, 0, {0, 0}},
      {2000, -5000, {616, 0}},
      {1000, 700, {616, 320}},
      {120, std::nullopt, {308, 160}},
      {std::nullopt, 70, {308, 160}},
      {std::nullopt, std::nullopt, {308, 160}},
  };
  for (const auto& c : cases) {
    GConfig::Instance().window_left = c.left;
    GConfig::Instance().window_top = c.top;
    Open();
    EXPECT_EQ(window_->position(), c.at) << c.at.x << "," << c.at.y;
    window_->Close(1);
  }
}

TEST_F(InstallWindowTest, StartCardMatchesItsGolden) {
  Open();
  const auto out = sysroot_.path() / "install_start_card.png";
  // The start card is rendered off-screen to a PNG and compared with the stored golden image.
  ASSERT_TRUE(window_->RenderPng(out));
  ui_testing::ExpectMatchesGolden(out, "wrapper/golden/install_start_card.png");
}

// The links' pages through the url_opener setting: a program that records
// its argv.
TEST_F(InstallWindowTest, AgreementAndPrivacyLinksOpenTheirPages) {
  // ARGV_ECHO_OUT names the file in which the echo program writes its argv as JSON.
  const auto echo = sysroot_.path() / "opened.json";
  ::setenv("ARGV_ECHO_OUT", echo.c_str(), 1);
  const std::string opener = (testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo").string();
  // The agreement URL is built from web_host. The privacy URL is built from privacy_host and
  // privacy_document_id. The opener's own extra argument comes before the URL.
  sysroot_.WriteJson("settings.json", {{"url_opener", {opener, "--new-tab"}},
                                       {"web_host", "web.example"},
                                       {"privacy_host", "privacy.example"},
                                       {"privacy_document_id", "4711"}});
  platform::ResetSysrootCaches();
  Open();
  struct Case {
    const char* control;
    const char* url;
  } cases[] = {{"agreement_label", "https://web.example/zwyz/webapp4/user_pact.html"},
               {"policy_label", "https://privacy.example/document/preview/4711"}};
  for (const auto& c : cases) {
    // The old record is removed before each click, so the wait below only succeeds on this click's
    // output.
    std::filesystem::remove(echo);
    window_->Update();
    ASSERT_TRUE(window_->ClickControl(c.control));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(echo); }, 20s)) << c.control;
    std::ifstream in(echo);
    nlohmann::json doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["argv"], nlohmann::json({opener, "--new-tab", c.url}));
  }
  size_t clicks = 0;
  // Both links report the same element_id "terms_label" along with the card they were clicked on,
  // so exactly two click events are expected.
  for (const auto& e : velmars_report::Reporter::GetInstance().RecentEvents()) {
    if (e.name == "tl_clck" && e.params.at("element_id") == "terms_label") {
      EXPECT_EQ(e.params.at("card_id"), "install_start_card");
      ++clicks;
    }
  }
  EXPECT_EQ(clicks, 2u);
  ::unsetenv("ARGV_ECHO_OUT");
}

// A run that a stop cancels and a release fails; after its last
// notification it lingers a while and notes whether the uninstaller had
// already run by then.
class LingeringInstall : public WaitingInstall {
 public:
  // reacts is passed on to WaitingInstall. The tests use false for a run that does not end within
  // Exit's wait.
  LingeringInstall(std::weak_ptr<IInstallNotify> notify, bool reacts, std::filesystem::path uninstall_record)
      : WaitingInstall(std::move(notify), reacts), record_(std::move(uninstall_record)) {}

  // These flags are written on the run's thread and read on the test thread, hence atomics.
  std::atomic<bool> uninstaller_ran_during_run{false};
  std::atomic<bool> ended{false};

 protected:
  // Releasing the run is reported as an extraction failure and stopping it as a cancellation. The
  // 500 ms pause before checking the record means an uninstaller started before this thread
  // returns would be caught.
  int32_t Finish(bool released) override {
    GConfig::Instance().error_code =
        static_cast<int32_t>(released ? InstErrorCode::ExtractFailed : InstErrorCode::Canceled);
    const int32_t result = BadExit(released ? "setup failed" : "canceled");
    std::this_thread::sleep_for(500ms);
    uninstaller_ran_during_run = std::filesystem::exists(record_);
    ended = true;
    return result;
  }

 private:
  std::filesystem::path record_;
};

// Control bit 8: leaving a first install runs the uninstaller stand-in
// once the install has stopped and its thread has returned.
class UninstallBitTest : public InstallWindowTest {
 protected:
  // The uninstaller path receives a program that appends one JSON line per run to record_.
  // install_mode 1 starts the install at once. The message box handler records each box's card and
  // answers 1 without showing anything.
  void SetUp() override {
    InstallWindowTest::SetUp();
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().Init("PlayHarbor");
    const auto uninstaller = sysroot_.Host(UninstallerPath());
    std::filesystem::create_directories(uninstaller.parent_path());
    std::filesystem::copy_file(testing_support::BuildDir() / "tests/tools/standins/record_standin", uninstaller);
    record_ = sysroot_.path() / "standins" / "Uninstall.exe.jsonl";
    GConfig& config = GConfig::Instance();
    config.ctrl_flags = 8;
    config.error_code = 0;
    config.install_config.install_mode = 1;  // starts the run at once
    SetMessageBoxHandler([this](const TinyMessageBoxParams& p) {
      boxes_.push_back(p.card_id);
      return 1;
    });
  }
  // Removes the handler so later tests show their boxes normally.
  void TearDown() override { SetMessageBoxHandler(nullptr); }

  // Opens the window on a run of `install`.
  void OpenOn(bool reacts) {
    // The window is created first because the run takes it as its notification target. The run is
    // handed over before ShowStartUI, which starts it, and WaitStarted blocks until it has begun.
    window_ = std::make_shared<InstallWindow>(loop_);
    install_ = std::make_shared<LingeringInstall>(window_, reacts, record_);
    window_->SetInstallObject(install_);
    ASSERT_TRUE(window_->CreateWindow());
    window_->ShowStartUI();
    install_->WaitStarted();
  }
  // argv (without argv[0]) of the uninstaller's runs, once it has run.
  std::vector<nlohmann::json> UninstallerRuns(std::chrono::milliseconds wait) {
    // Waits up to `wait` for the record. If the record never appears, the list comes back empty.
    // Each line holds one run, and argv[0] is dropped because it is only the program's path.
    testing_support::WaitUntil([&] { return std::filesystem::exists(record_); }, wait);
    std::vector<nlohmann::json> runs;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json argv = nlohmann::json::parse(line)["argv"];
      argv.erase(argv.begin());
      runs.push_back(argv);
    }
    return runs;
  }
  static nlohmann::json CancelOptions() { return {"--cancel-install", "1", "--force-uninstall", "1"}; }

  std::filesystem::path record_;
  std::shared_ptr<LingeringInstall> install_;
  std::vector<std::string> boxes_;
};

// The confirmed quit box makes Exit wait for the run to end. Only after that is the uninstaller
// run, once, with the cancel options, and the run's code becomes 102.
TEST_F(UninstallBitTest, ConfirmedCloseUninstallsAfterTheRunEnded) {
  OpenOn(/*reacts=*/true);
  window_->RequestClose();
  EXPECT_EQ(boxes_, std::vector<std::string>{"quit_install_card"});
  EXPECT_TRUE(install_->ended);  // Exit waited for the run
  EXPECT_FALSE(install_->uninstaller_ran_during_run);
  EXPECT_EQ(UninstallerRuns(20s), std::vector<nlohmann::json>{CancelOptions()});
  EXPECT_TRUE(window_->closed());
  EXPECT_EQ(GConfig::Instance().error_code, 102);
}

// A run that fails by itself shows the failure box. Once the run has ended, the uninstaller runs
// with the same options, and error_code keeps the code 5 set in Finish.
TEST_F(UninstallBitTest, FailureBoxUninstallsAfterTheRunEnded) {
  OpenOn(/*reacts=*/true);
  install_->Release();  // the run fails by itself
  loop_.RunUntil([&] { return window_->closed(); });
  EXPECT_EQ(boxes_, std::vector<std::string>{"install_failed_card"});
  EXPECT_TRUE(install_->ended);
  EXPECT_FALSE(install_->uninstaller_ran_during_run);
  EXPECT_EQ(UninstallerRuns(20s), std::vector<nlohmann::json>{CancelOptions()});
  EXPECT_EQ(GConfig::Instance().error_code, 5);
}

// A run that does not react outlives Exit's wait. The window closes with 103, and releasing the
// run later never leads to an uninstall.
TEST_F(UninstallBitTest, RunThatOutlivesTheExitWaitIsNotUninstalled) {
  OpenOn(/*reacts=*/false);
  window_->RequestClose();  // Exit gives up on the run after its wait
  EXPECT_TRUE(window_->closed());
  EXPECT_FALSE(install_->ended);
  EXPECT_EQ(GConfig::Instance().error_code, 103);
  install_->Release();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !window_->install_running(); }, 20s));
  EXPECT_TRUE(UninstallerRuns(1s).empty());
}

TEST_F(UninstallBitTest, FailureOfAnInstalledProductLeavesWithoutUninstall) {
  // With the product already installed this is not a first install, so leaving, whether after a
  // failure or a close, runs no uninstaller.
  MarkProductInstalled(sysroot_);
  OpenOn(/*reacts=*/true);
  install_->Release();  // the run fails by itself
  loop_.RunUntil([&] { return window_->closed(); });
  EXPECT_EQ(boxes_, std::vector<std::string>{"install_failed_card"});
  EXPECT_TRUE(install_->ended);
  EXPECT_TRUE(UninstallerRuns(1s).empty());
}

TEST_F(UninstallBitTest, CloseOfAnInstalledProductLeavesWithoutUninstall) {
  MarkProductInstalled(sysroot_);
  OpenOn(/*reacts=*/true);
  window_->RequestClose();
  EXPECT_EQ(boxes_, std::vector<std::string>{"quit_install_card"});
  EXPECT_TRUE(window_->closed());
  EXPECT_TRUE(install_->ended);
  EXPECT_TRUE(UninstallerRuns(1s).empty());
}

}  // namespace
