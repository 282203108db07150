// The install object's own rules: names that may become paths, the
// component filter, completion, stall handling, control while no download
// runs, file arrival, the failure exit and the records a front end gets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/core_test_util.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "impl/install.h"
#include "ipc/ipc_test_util.h"
#include "support/e2e_packages.h"
#include "support/nginx_fixture.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;

using core_testing::RecordingNotify;

data::Component MakeComponent(std::string name, int32_t type, std::string url = "", std::string md5 = "") {
  data::Component c;
  c.name = std::move(name);
  c.type = type;
  c.size = 100;
  c.url = std::move(url);
  c.md5 = std::move(md5);
  return c;
}

class InstallPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().Init("PlayHarbor");
    GConfig& config = GConfig::Instance();
    config.default_data_directory = "C:\\PlayHarborData";
    config.download_directory = "C:\\PlayHarborData\\Component";
    config.error_code = 0;
    notify_ = std::make_shared<RecordingNotify>();
    install_ = std::make_unique<Install>(notify_);
    install_->set_sleeper([this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      if (on_sleep_) on_sleep_();
    });
  }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<RecordingNotify> notify_;
  std::unique_ptr<Install> install_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

TEST(ComponentNameTest, OnlyOnePlainPathElementIsAccepted) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"playharbor_main", true}, {"box-1.2", true}, {"", false},          {".", false},
               {"..", false},             {"a/b", false},    {"a\\b", false},      {"C:evil", false},
               {"..\\..\\x", false},      {"/etc", false},   {"name with space", true}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainComponentName(c.name), c.ok) << c.name;
  EXPECT_FALSE(IsPlainComponentName(std::string("a\0b", 3)));
}

TEST(ComponentFilterTest, KeepsWhatTheEngineAndClientTypeAskFor) {
  struct Case {
    int32_t client_type;
    int32_t engine_type;
    std::vector<int32_t> kept;
  } cases[] = {{-1, 1, {1, 2, 3}}, {-1, 2, {1, 4}}, {4, 0, {1, 4}}, {-1, 0, {1}}};
  for (const auto& c : cases) {
    std::vector<data::Component> list;
    for (int32_t type : {1, 2, 3, 4, 5}) list.push_back(MakeComponent("c" + std::to_string(type), type));
    Install::FilterComponents(list, {c.client_type, c.engine_type});
    std::vector<int32_t> kept;
    for (const auto& component : list) kept.push_back(component.type);
    EXPECT_EQ(kept, c.kept) << c.client_type << "/" << c.engine_type;
  }
}

TEST_F(InstallPipelineTest, SecondSetCompleteIsAbsorbed) {
  install_->SetComplete();
  EXPECT_NO_THROW(install_->SetComplete());
}

TEST_F(InstallPipelineTest, StallPausesThreeTimesThenRestarts) {
  std::atomic<double> nudge{0.0};
  EXPECT_FALSE(install_->SpeedBasedRetryStrategy(5000, nudge));
  std::vector<int> triggers;  // report numbers at which something happened
  int restart_at = 0;
  for (int report = 1; report <= 200 && restart_at == 0; ++report) {
    size_t before = sleeps_.size();
    if (install_->SpeedBasedRetryStrategy(0, nudge)) restart_at = report;
    if (sleeps_.size() != before) triggers.push_back(report);
  }
  // After a non-zero report the first zero does not count: the first
  // pause-and-resume comes with the 32nd zero, the next ones 31 apart.
  EXPECT_EQ(triggers, (std::vector<int>{32, 63, 94}));
  EXPECT_EQ(restart_at, 125);
  // Every fifth counted zero raised the shown progress by one point.
  EXPECT_DOUBLE_EQ(nudge.load(), 4 * 6.0);
}

TEST_F(InstallPipelineTest, PausedDownloadEndsCancelledOnStop) {
  install_->Pause();
  EXPECT_EQ(install_->control(), static_cast<int32_t>(InstallControl::Paused));
  bool result = true;
  std::thread worker([&] { result = install_->DoDownload("C:\\pkg.7z", MakeComponent("pkg", 1, "http://127.0.0.1:9/x")); });
  std::this_thread::sleep_for(100ms);
  install_->Stop();
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(GConfig::Instance().error_code, static_cast<int32_t>(InstErrorCode::Canceled));
}

TEST_F(InstallPipelineTest, StopBetweenRetryAttemptsIsHonoured) {
  std::filesystem::create_directories(sysroot_.path() / "www");
  testing_support::NginxServer nginx{testing_support::NginxOptions(sysroot_.path() / "www")};
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  const auto component = MakeComponent("pkg", 1, nginx.Url("/missing.7z"));
  ranger::Result result = ranger::SUCCESSED;
  std::thread worker([&] { result = install_->DownloadWithRetry("C:\\pkg.7z", component); });
  std::this_thread::sleep_for(300ms);  // into the pause after a failed attempt
  auto stopped_at = std::chrono::steady_clock::now();
  install_->Stop();
  worker.join();
  EXPECT_EQ(result, ranger::CANCELED);
  // Fifteen attempts 2 s apart would take half a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
}

TEST_F(InstallPipelineTest, StopIsReadBeforeEachDownloadAndIsFinal) {
  std::filesystem::create_directories(sysroot_.path() / "www");
  std::ofstream(sysroot_.path() / "www" / "pkg.7z") << "package bytes";
  testing_support::NginxServer nginx{testing_support::NginxOptions(sysroot_.path() / "www")};
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  const auto component = MakeComponent("pkg", 1, nginx.Url("/pkg.7z"));
  const auto package = sysroot_.Host("C:\\pkg.7z");

  // A stop that found no download running ends the next one before it starts.
  install_->Stop();
  EXPECT_FALSE(install_->DoDownload("C:\\pkg.7z", component));
  EXPECT_EQ(GConfig::Instance().error_code, static_cast<int32_t>(InstErrorCode::Canceled));
  EXPECT_FALSE(std::filesystem::exists(package));

  // No later resume or pause undoes the stop: the next component's
  // download ends the same way.
  for (auto command : {&Install::Resume, &Install::Pause, &Install::Resume}) {
    GConfig::Instance().error_code = 0;
    (install_.get()->*command)();
    EXPECT_EQ(install_->control(), static_cast<int32_t>(InstallControl::Stopped));
    EXPECT_FALSE(install_->DoDownload("C:\\pkg.7z", component));
    EXPECT_EQ(GConfig::Instance().error_code, static_cast<int32_t>(InstErrorCode::Canceled));
    EXPECT_FALSE(std::filesystem::exists(package));
  }
}

// A pause that holds the run between downloads is told to the store as a
// pause, as one that reaches a running download is.
TEST_F(InstallPipelineTest, APauseBetweenDownloadsIsToldToTheStore) {
  ipc_testing::BothNamespaceListeners store_sdk(sysroot_.path(), 20001, 1);
  install_->Pause();
  ranger::Result result = ranger::SUCCESSED;
  std::thread worker(
      [&] { result = install_->DownloadWithRetry("C:\\pkg.7z", MakeComponent("pkg", 1, "http://127.0.0.1:9/x")); });
  for (bool global : {true, false}) {
    const auto packets = store_sdk.Packets(global);
    EXPECT_EQ(packets.size(), 1u) << global;
    for (const auto& packet : packets) {
      EXPECT_EQ(packet["msg_id"], 80001);
      EXPECT_EQ(packet["data"]["status"], "paused");
    }
  }
  install_->Stop();
  worker.join();
  EXPECT_EQ(result, ranger::CANCELED);
}

TEST_F(InstallPipelineTest, WaitForFileLandedSeesALateFile) {
  const auto file = sysroot_.Host("C:\\late.txt");
  on_sleep_ = [&] {
    if (sleeps_.size() == 2) std::ofstream(file) << "x";
  };
  EXPECT_TRUE(install_->WaitForFileLanded({"C:\\late.txt"}));
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(InstallPipelineTest, WaitForFileLandedNamesTheMissingFile) {
  std::ofstream(sysroot_.Host("C:\\here.txt")) << "x";
  EXPECT_FALSE(install_->WaitForFileLanded({"C:\\here.txt", "C:\\dir\\Uninstall.exe"}));
  EXPECT_EQ(sleeps_.size(), 5u);
  EXPECT_EQ(GConfig::Instance().error_code, 9);
  EXPECT_EQ(GConfig::Instance().error_message, "Uninstall.exe");
  EXPECT_TRUE(install_->WaitForFileLanded({}));
}

TEST_F(InstallPipelineTest, BadExitCancelsAndRemovesTheProductKey) {
  const std::string key = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, key, "InstallPath", "C:\\x"));
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key + "\\Env", "svid", "y"));
  GConfig::Instance().error_code = static_cast<int32_t>(InstErrorCode::Canceled);
  EXPECT_EQ(install_->BadExit("download fail"), 102);
  EXPECT_EQ(install_->state(), static_cast<int32_t>(InstallProgressState::Canceled));
  EXPECT_TRUE(install_->IsFinished());
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "InstallPath", "gone"), "gone");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key + "\\Env", "svid", "gone"), "gone");
  ASSERT_FALSE(notify_->records.empty());
  EXPECT_EQ(notify_->records.back().state, 101);
}

TEST_F(InstallPipelineTest, InstallingRecordsCarryPercentAndCount) {
  install_->set_components_for_testing({MakeComponent("a", 1), MakeComponent("b", 2), MakeComponent("c", 3)});
  for (uint64_t i = 0; i < 3; ++i) install_->NotifyInstalling(i, static_cast<int32_t>(i + 1));
  ASSERT_EQ(notify_->records.size(), 3u);
  EXPECT_NEAR(*notify_->records[0].percent, 33.333, 0.01);
  EXPECT_NEAR(*notify_->records[1].percent, 66.666, 0.01);
  EXPECT_DOUBLE_EQ(*notify_->records[2].percent, 100.0);
  EXPECT_EQ(*notify_->records[2].count, 3u);
  EXPECT_EQ(*notify_->records[1].component_type, 2);
}

TEST_F(InstallPipelineTest, SetupCommandLineFollowsTheConfiguration) {
  GConfig& config = GConfig::Instance();
  config.ctrl_flags = 2;
  config.install_config.auto_start_market = 0;
  EXPECT_EQ(Install::SetupCommandLine(MakeComponent("main", 1)),
            "--install \"1\" --install-engine \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" "
            "--no-create-start-menu-link \"1\" ");
  EXPECT_EQ(Install::SetupCommandLine(MakeComponent("box", 2)),
            "--install \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" --no-create-start-menu-link \"1\" ");
  config.ctrl_flags = 0;
  config.install_config.auto_start_market = 1;
  EXPECT_EQ(Install::SetupCommandLine(MakeComponent("main", 1)),
            "--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" ");
}

}  // namespace

namespace {

std::string StandinVersion(const std::filesystem::path& folder) {
  std::ifstream in(folder / "standin.json");
  nlohmann::json spec = nlohmann::json::parse(in, nullptr, false);
  return spec.is_object() ? spec.value("version", "") : "";
}

}  // namespace

// What was checked is what is unpacked: the package is held open from its
// MD5 check on and unpacked from that descriptor, into a private folder,
// whatever its path names by then; a package in a folder that another user
// could change is neither checked nor unpacked.
TEST_F(InstallPipelineTest, UnpacksTheVerifiedPackageWhateverItsPathNamesLater) {
  testing_support::PackageSpec evil_spec;
  evil_spec.version = "6.6.6";
  const auto good = testing_support::BuildPackage(sysroot_.path() / "server", testing_support::PackageSpec());
  const auto evil = testing_support::BuildPackage(sysroot_.path() / "evil", evil_spec);
  const std::filesystem::path dl = sysroot_.Host("C:\\PlayHarborData\\Component");
  std::filesystem::create_directories(dl);
  std::filesystem::copy_file(good.file, dl / "playharbor_main.7z");
  const data::Component component = MakeComponent("playharbor_main", 1, "", good.md5);
  install_->set_components_for_testing({component});
  ASSERT_TRUE(install_->VerifyPackages());
  std::filesystem::rename(evil.file, dl / "playharbor_main.7z");

  const std::string folder = ComponentFolderPath(component);
  ASSERT_TRUE(install_->UnzipComponent(component, folder)) << GConfig::Instance().error_message;
  const std::filesystem::path host = sysroot_.Host(folder);
  EXPECT_EQ(StandinVersion(host), good.version);
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Not held any more after unpacking: the next unpack checks the package
  // again, and a folder open to every user is refused.
  std::filesystem::permissions(dl, std::filesystem::perms::all);
  EXPECT_FALSE(install_->UnzipComponent(component, folder));
  EXPECT_EQ(GConfig::Instance().error_code, 7);
  EXPECT_NE(GConfig::Instance().error_message.find("writable by group or others"), std::string::npos)
      << GConfig::Instance().error_message;
  EXPECT_EQ(StandinVersion(host), good.version);  // left as it was
}

namespace {

// A paused download shows no speed for far longer than the stall window
// (200 zero reports, one a second in a real run): the stall strategy
// neither resumes nor restarts it, no progress is shown, and only the
// resume lets it finish.
TEST_F(InstallPipelineTest, PauseHoldsThroughTheStallWindowUntilResume) {
  const std::filesystem::path www = sysroot_.path() / "www";
  std::filesystem::create_directories(www);
  const std::string bytes(1 << 20, 'p');
  std::ofstream(www / "pkg.7z", std::ios::binary) << bytes;
  testing_support::NginxOptions options(www);
  options.limit_rate = "128k";
  testing_support::NginxServer nginx{options};
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  data::Component component = MakeComponent("pkg", 1, nginx.Url("/pkg.7z"));
  component.size = bytes.size();
  ranger::Result result = ranger::UNKNOWN_ERROR;
  std::thread worker([&] { result = install_->DownloadWithRetry("C:\\pkg.7z", component); });
  // Progress records come once the download runs with its slices.
  ASSERT_TRUE(notify_->WaitRecords(1, 20s));

  install_->Pause();
  std::atomic<double> nudge{0.0};
  for (int report = 0; report < 200; ++report) EXPECT_FALSE(install_->SpeedBasedRetryStrategy(0, nudge));
  std::this_thread::sleep_for(300ms);  // the next progress tick sees the pause
  const size_t records = notify_->States().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(notify_->States().size(), records);
  EXPECT_TRUE(sleeps_.empty());  // no pause-and-resume, no restart pause
  EXPECT_FALSE(std::filesystem::exists(sysroot_.Host("C:\\pkg.7z")));

  install_->Resume();
  worker.join();
  EXPECT_EQ(result, ranger::SUCCESSED);
  EXPECT_EQ(std::filesystem::file_size(sysroot_.Host("C:\\pkg.7z")), bytes.size());
}

}  // namespace
