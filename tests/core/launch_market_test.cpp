#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/process.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "ipc/ipc_test_util.h"
#include "platform/winpath.h"
#include "support/child_process.h"
#include "support/test_sysroot.h"
#include "tool/launch_market.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// This is the report_info value the URLs carry when ctrl_flags is 1 and the install JSON gives no
// report info of its own.
constexpr char kFlags1[] =
    "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Atrue%2C%22is_show_progress%22%3Afalse%7D";

// Sets every GConfig field the URL builders read, including resetting app_pullup_type and
// window_config. Without this, a value left by an earlier test would leak into the next URL.
void Configure(const std::string& install_json, int32_t ctrl_flags = 1, int32_t pullup_type = 2) {
  GConfig& config = GConfig::Instance();
  config.install_json = install_json;
  config.ctrl_flags = ctrl_flags;
  config.install_config.channel_id = 2000;
  config.install_config.app_id = "com.example.game";
  config.install_config.app_type = 1;
  config.install_config.client_type = -1;
  config.install_config.pullup_type = pullup_type;
  config.install_config.app_pullup_type.reset();
  config.window_config = "";
}

std::filesystem::path StandinsLog(const testing_support::TestSysroot& sysroot) {
  return sysroot.path() / "standins" / "PlayHarbor.exe.jsonl";
}

// The argument lists the store stand-in recorded (argv[0] dropped).
std::vector<std::vector<std::string>> RecordedStarts(const testing_support::TestSysroot& sysroot) {
  // A missing log gives an empty list, because the loop never runs. Each line needs a non-empty
  // argv, since argv[0] is skipped.
  std::vector<std::vector<std::string>> starts;
  std::ifstream in(StandinsLog(sysroot));
  for (std::string line; std::getline(in, line);) {
    auto argv = json::parse(line)["argv"].get<std::vector<std::string>>();
    starts.emplace_back(argv.begin() + 1, argv.end());
  }
  return starts;
}

// Waits until `n` starts were recorded.
bool WaitStarts(const testing_support::TestSysroot& sysroot, size_t n) {
  // Polls up to 500 times at 10 ms, about 5 seconds, re-reading the whole log on each pass.
  for (int i = 0; i < 500; ++i) {
    if (RecordedStarts(sysroot).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::filesystem::path StandinBinary() { return testing_support::BuildDir() / "tests/tools/standins/store_standin"; }

// Copies `binary` to the Windows path `to` in the sysroot (executable).
std::filesystem::path Install(const testing_support::TestSysroot& sysroot, const std::filesystem::path& binary,
                              const std::string& to) {
  // sysroot.Host maps the Windows path to a file under the sysroot. Parent folders are created and
  // an existing file is overwritten.
  std::filesystem::path host = sysroot.Host(to);
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::copy_file(binary, host, std::filesystem::copy_options::overwrite_existing);
  return host;
}

std::string StoreInVersionFolder() {
  // MultiInst must be initialized before it can report the version directory.
  MultiInst::Instance().Init("PlayHarbor");
  return platform::winpath::Join(
      MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true), "PlayHarbor.exe");
}

TEST(LaunchMarketTest, CtrlCodeFlagsAndCommandLine) {
  // Bit 1 sets is_request_envtest, bit 2 sets is_relate_engine and bit 4 sets is_show_progress.
  // For example, 5 gives progress and envtest but not relate.
  struct Case {
    int32_t bits;
    bool show, relate, envtest;
  } cases[] = {{0, false, false, false}, {1, false, false, true}, {2, false, true, false},
               {4, true, false, false},  {7, true, true, true}};
  for (const auto& c : cases) {
    CtrlCodeFlags f = MakeCtrlCodeFlags(c.bits);
    EXPECT_EQ(f.is_show_progress, c.show);
    EXPECT_EQ(f.is_relate_engine, c.relate);
    EXPECT_EQ(f.is_request_envtest, c.envtest);
  }
  EXPECT_EQ(json(MakeCtrlCodeFlags(5)).dump(),
            R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})");
  // Every value is quoted and followed by one space, including the trailing one. Silent adds an
  // empty --silent argument.
  EXPECT_EQ(BuildStoreCommandLine("PlayHarbor://x?a=1", true),
            R"(--from "1002" --pseudo-protocol "PlayHarbor://x?a=1" --silent "" )");
  EXPECT_EQ(BuildStoreCommandLine("PlayHarbor://x?a=1", false), R"(--from "1002" --pseudo-protocol "PlayHarbor://x?a=1" )");
}

TEST(LaunchMarketTest, InstallAppUrlWithoutExtraInfo) {
  testing_support::TestSysroot sysroot;
  Configure("{}");
  // The bool argument sets both silent and show_env_check in extra_info. With no extra_info in the
  // install JSON, the object holds only show_env_check and source, and apk_channel stays empty.
  EXPECT_EQ(BuildInstallAppUrl(true),
            std::string("PlayHarbor://app/installAndNoticeDownloader?bcc_downloader_channel_id=2000"
                        "&pkgname=com.example.game&game_type=1&apk_channel=&silent=1&client_type=-1"
                        "&extra_info=%7B%22show_env_check%22%3Atrue%2C%22source%22%3A%22installer%22%7D"
                        "&report_info=") +
                kFlags1 + "&is_new_install=true");
}

TEST(LaunchMarketTest, InstallAppUrlKeepsExtraInfoAndApkChannel) {
  testing_support::TestSysroot sysroot;
  // apk_channel is read from inside extra_info. The rest of extra_info is kept and merged with
  // show_env_check and source, with keys sorted.
  Configure(R"({"extra_info":{"apk_channel":"ch_9","k":1},"report_info":{"a":1}})");
  std::string url = BuildInstallAppUrl(false);
  EXPECT_NE(url.find("&apk_channel=ch_9&"), std::string::npos) << url;
  EXPECT_NE(url.find("&extra_info=%7B%22apk_channel%22%3A%22ch_9%22%2C%22k%22%3A1%2C%22show_env_check%22%3Afalse%2C"
                     "%22source%22%3A%22installer%22%7D&"),
            std::string::npos)
      << url;
  // URL 1 carries the flags alone, never the merged report info.
  EXPECT_NE(url.find(std::string("&report_info=") + kFlags1 + "&"), std::string::npos) << url;
}

TEST(LaunchMarketTest, ExtraInfoThatIsAStringIsSentAsItIs) {
  testing_support::TestSysroot sysroot;
  // A non-object extra_info is encoded as a JSON string as-is, and no apk channel can be read from
  // it.
  Configure(R"({"extra_info":"plain"})");
  std::string url = BuildInstallAppUrl(true);
  EXPECT_NE(url.find("&extra_info=%22plain%22&"), std::string::npos) << url;
  EXPECT_EQ(GetApkChannel(), "");
}

TEST(LaunchMarketTest, ReportInfoMerge) {
  testing_support::TestSysroot sysroot;
  struct Case {
    const char* install_json;
    const char* report_info;
  } cases[] = {
      {R"({"report_info":{"a":1}})",
       R"({"a":1,"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})"},
      {R"({"report_info":"text"})", R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})"},
      {"not json", R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})"},
      {"", R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})"},
      // A merge into a flag fails there; the keys before it stay.
      {R"({"report_info":{"a":{"x":1},"is_relate_engine":{"y":2},"z":3}})",
       R"({"a":{"x":1},"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})"},
  };
  for (const auto& c : cases) {
    Configure(c.install_json);
    EXPECT_EQ(GetReportInfo(), c.report_info) << c.install_json;
  }
}

TEST(LaunchMarketTest, AppAndWindowUrlsBySilentRule) {
  testing_support::TestSysroot sysroot;
  struct Case {
    int32_t pullup_type;
    int32_t app_silent;
    int32_t window_silent;
  } cases[] = {{2, 1, 1}, {1, 0, 0}, {0, 0, 1}};
  for (const auto& c : cases) {
    Configure("{}", 1, c.pullup_type);
    // With app_pullup_type reset, the app URL carries 2 whatever pullup_type is. An empty
    // window_config is still written as a key.
    EXPECT_EQ(BuildAppUrl(),
              std::string("PlayHarbor://app/callAppAutoAdaptiveEnv?bcc_downloader_channel_id=2000"
                          "&pkgname=com.example.game&game_type=1"
                          "&extra_info=%7B%22source%22%3A%22installer%22%7D&report_info=") +
                  kFlags1 + "&silent=" + std::to_string(c.app_silent) +
                  "&app_pullup_type=2&client_type=-1&window_config=&is_new_install=true");
    EXPECT_EQ(BuildWindowUrl(), std::string("PlayHarbor://client/windowActive?bcc_downloader_channel_id=2000"
                                            "&report_info=") +
                                    kFlags1 + "&silent=" + std::to_string(c.window_silent) + "&client_type=-1");
  }
  // The device check URL is silent in every case and carries no client_type.
  EXPECT_EQ(BuildDeviceCheckUrl(), std::string("PlayHarbor://client/openDeviceCheck?isSdk=false&source=installer"
                                               "&pkgname=com.example.game&silent=1&report_info=") +
                                       kFlags1);
}

TEST(LaunchMarketTest, AppUrlSilentWhenFlagsAskAndValuesAreEncoded) {
  testing_support::TestSysroot sysroot;
  // ctrl_flags 2 sets is_relate_engine. With it, pullup_type 1, which gave silent=0 above, gives
  // silent=1.
  Configure("{}", 2, 1);
  GConfig::Instance().install_config.app_id = "com.a&silent=0";
  GConfig::Instance().window_config = "w=1&h=2";
  GConfig::Instance().install_config.app_pullup_type = 3;
  std::string url = BuildAppUrl();
  // Values are percent-encoded, so an & or = inside a value can't add a query parameter.
  EXPECT_NE(url.find("&pkgname=com.a%26silent%3D0&"), std::string::npos) << url;
  EXPECT_NE(url.find("&silent=1&app_pullup_type=3&"), std::string::npos) << url;
  EXPECT_NE(url.find("&window_config=w%3D1%26h%3D2&"), std::string::npos) << url;
}

TEST(LaunchMarketTest, StoreNotRunningIsStartedWithTheUrl) {
  testing_support::TestSysroot sysroot;
  // Only the version-folder copy exists and nothing named like the store is running, so each
  // launch has to start the program.
  Install(sysroot, StandinBinary(), StoreInVersionFolder());
  for (bool silent : {true, false}) {
    ASSERT_TRUE(LaunchMarketEx("PlayHarbor://client/windowActive?a=1&b=2", silent));
  }
  ASSERT_TRUE(WaitStarts(sysroot, 2));
  auto starts = RecordedStarts(sysroot);
  std::vector<std::vector<std::string>> expected = {
      {"--from", "1002", "--pseudo-protocol", "PlayHarbor://client/windowActive?a=1&b=2", "--silent", ""},
      {"--from", "1002", "--pseudo-protocol", "PlayHarbor://client/windowActive?a=1&b=2"}};
  // The two starts may record in either order.
  ASSERT_EQ(starts.size(), 2u);
  // The silent run has two more arguments than the other, so comparing sizes finds which recorded
  // start belongs to it.
  if (starts[0].size() != expected[0].size()) std::swap(starts[0], starts[1]);
  EXPECT_EQ(starts, expected);
}

TEST(LaunchMarketTest, LaunchersChooseSilentFromPullupType) {
  testing_support::TestSysroot sysroot;
  Install(sysroot, StandinBinary(), StoreInVersionFolder());
  // pullup_type 1 selects a non-silent window URL, so the started program gets no --silent
  // argument.
  Configure("{}", 1, 1);
  std::string url;
  // The launcher builds the window URL itself and returns it through the out parameter, so the
  // recorded argument can be compared with the URL it actually sent.
  ASSERT_TRUE(LaunchMarketActivateWindow(url));
  ASSERT_TRUE(WaitStarts(sysroot, 1));
  EXPECT_EQ(RecordedStarts(sysroot)[0], (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", url}));
  EXPECT_NE(url.find("&silent=0&"), std::string::npos);
}

TEST(LaunchMarketTest, MissingStoreProgramFails) {
  testing_support::TestSysroot sysroot;
  // Nothing is installed in the version folder, so there is no program to start and the launch
  // reports failure.
  EXPECT_FALSE(LaunchMarketEx("PlayHarbor://client/windowActive?x=1", true));
}

TEST(LaunchMarketTest, RunningStoreGetsTheUrlOverIpc) {
  testing_support::TestSysroot sysroot;
  Install(sysroot, StandinBinary(), StoreInVersionFolder());
  // The IPC tool is copied under the store's file name so that the lookup by process name finds it
  // as the running store.
  std::filesystem::path store = Install(sysroot, ipc_testing::IpcTool(), "C:\\running\\PlayHarbor.exe");
  std::filesystem::path out = sysroot.path() / "store.jsonl";
  testing_support::ChildProcess listener(
      {store.string(), "listen", "--as", "40001", "--global", "1", "--count", "1", "--timeout-ms", "8000"},
      out.string());
  ASSERT_TRUE(ipc_testing::WaitReady(40001, true));
  ASSERT_NE(FindProcessIdByName("PlayHarbor.exe"), 0u);
  const std::string url = "PlayHarbor://app/installAndNoticeDownloader?pkgname=com.a";
  ASSERT_TRUE(LaunchMarketEx(url, true));
  // The listener exits after its single packet, so exit code 0 shows that the URL arrived.
  ASSERT_EQ(listener.Wait(8s), 0);
  std::ifstream in(out);
  std::string line;
  // The log also holds the tool's "ready" line.
  while (std::getline(in, line) && line.rfind("{", 0) != 0) {
  }
  json packet = json::parse(line);
  // A running store gets message 10003, whose data wraps the URL under "content".
  EXPECT_EQ(packet["msg_id"], 10003);
  EXPECT_EQ(packet["to"], 40001);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  EXPECT_EQ(packet["data"], json({{"content", url}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(StandinsLog(sysroot)));
}

TEST(LaunchMarketTest, RunningStoreWithoutIpcIsStartedAnyway) {
  testing_support::TestSysroot sysroot;
  Install(sysroot, StandinBinary(), StoreInVersionFolder());
  std::filesystem::path running = Install(sysroot, StandinBinary(), "C:\\running\\PlayHarbor.exe");
  ::setenv("VELMARS_STANDIN_LINGER_MS", "3000", 1);
  testing_support::ChildProcess store({running.string()});
  ::unsetenv("VELMARS_STANDIN_LINGER_MS");
  // Waits up to about 5 seconds for the running copy to become visible by name before launching.
  for (int i = 0; i < 500 && FindProcessIdByName("PlayHarbor.exe") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(FindProcessIdByName("PlayHarbor.exe"), 0u);
  ASSERT_TRUE(LaunchMarketEx("PlayHarbor://client/windowActive?x=1", false));
  ASSERT_TRUE(WaitStarts(sysroot, 2));
  auto starts = RecordedStarts(sysroot);
  std::vector<std::string> expected = {"--from", "1002", "--pseudo-protocol", "PlayHarbor://client/windowActive?x=1"};
  EXPECT_TRUE(starts[0] == expected || starts[1] == expected);
}

}  // namespace
