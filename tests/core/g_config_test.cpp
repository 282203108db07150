/*
 * Checks how GConfig builds its install settings. ApplyInstallJson merges the block held in
 * install_json with the from-source option. Other tests cover how InitRid reads rid from the
 * pseudo-protocol, how a saved auto-continue task replaces the block, and what Init writes to the
 * registry. The rest cover disk-space need parsed from app-detail text, disk lists and default
 * directories, the background app-detail fetch with its retries, and the static product and
 * target-app queries. Tests that touch files, drives or the registry first build a TestSysroot,
 * and sysroot.Host maps program paths onto it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "telemetry/reporter.h"
#include "tool/auto_continue_install.h"

namespace {

using nlohmann::json;

// One merge scenario: the block text placed in install_json, the from-source text (nullopt when
// the option is absent), and a check run on the resulting GConfig.
struct MergeCase {
  const char* name;
  std::string block;
  std::optional<std::string> from_source;  // nullopt: option not given
  std::function<void(const GConfig&)> check;
};

// Each case pins one merge rule. A member named by the option replaces the block's one, nested
// objects merge key by key, and an option that is not an object or not JSON is ignored whole. A
// wrongly typed member is refused on its own.
TEST(GConfigTest, FromSourceMerge) {
  testing_support::TestSysroot sysroot;
  // The shared block: channel_id 2001, app_id, a two-key report_info, ctrl_code 5 (surfacing as
  // ctrl_flags) and extra_info, which is not a config member.
  const std::string block =
      R"({"channel_id":2001,"app_id":"com.block","report_info":{"a":1,"b":2},"ctrl_code":5,"extra_info":{"k":1}})";
  std::vector<MergeCase> cases = {
      {"no_option", block, std::nullopt,
       [](const GConfig& g) {
         EXPECT_EQ(g.install_config.app_id, "com.block");
         EXPECT_EQ(g.ctrl_flags, 5);
         // With no option app_id_from_source stays false, and keys outside the config, such as
         // extra_info, still survive in install_json.
         EXPECT_FALSE(g.app_id_from_source);
         EXPECT_TRUE(json::parse(g.install_json).contains("extra_info"));
       }},
      {"app_id_wins", block, R"({"app_id":"com.src"})",
       [](const GConfig& g) {
         EXPECT_EQ(g.install_config.app_id, "com.src");
         EXPECT_TRUE(g.app_id_from_source);
         // Members the option does not name keep the block's values.
         EXPECT_EQ(g.install_config.channel_id, 2001u);
       }},
      {"objects_merge", block, R"({"report_info":{"b":3,"c":4}})",
       [](const GConfig& g) {
         // Objects merge rather than replace: b becomes 3 over the block's 2, c is added and a is
         // kept.
         EXPECT_EQ(g.install_config.report_info, json::parse(R"({"a":1,"b":3,"c":4})"));
         EXPECT_FALSE(g.app_id_from_source);
       }},
      {"array_refused", block, "[1,2]",
       [](const GConfig& g) { EXPECT_EQ(g.install_config.app_id, "com.block"); }},
      {"not_json", block, "{oops",
       [](const GConfig& g) { EXPECT_EQ(g.install_config.channel_id, 2001u); }},
      {"object_over_number_keeps_earlier_keys", R"({"channel_id":2001,"n":1})", R"({"app_type":3,"n":{"x":1},"zz":1})",
       [](const GConfig& g) {
         // Here "n" is not a config member and the option puts an object over the block's number.
         // app_type, which comes before n, is applied; n keeps 1; zz, which comes after it, never
         // arrives.
         json doc = json::parse(g.install_json);
         EXPECT_EQ(doc["app_type"], 3);
         EXPECT_EQ(doc["n"], 1);
         EXPECT_FALSE(doc.contains("zz"));
         EXPECT_EQ(g.install_config.channel_id, 2001u);
       }},
      {"object_for_a_member_refused_alone", block, R"({"app_type":3,"channel_id":{"x":1},"zz":1})",
       [](const GConfig& g) {
         // Unlike the case above, channel_id is a config member, so its object is refused alone
         // and every other option member, zz included, is still applied.
         json doc = json::parse(g.install_json);
         EXPECT_EQ(doc["app_type"], 3);
         EXPECT_EQ(doc["channel_id"], 2001);
         EXPECT_EQ(doc["zz"], 1);
         EXPECT_EQ(g.install_config.channel_id, 2001u);
         EXPECT_EQ(g.install_config.app_type, 3);
       }},
      {"mistyped_app_id_is_not_from_source", block, R"({"app_id":5,"display_name":"D"})",
       [](const GConfig& g) {
         // A number for app_id is refused, so the block's id stays and app_id_from_source stays
         // false, while display_name from the same option is still taken.
         EXPECT_EQ(g.install_config.app_id, "com.block");
         EXPECT_FALSE(g.app_id_from_source);
         EXPECT_EQ(g.install_config.display_name, "D");
         EXPECT_EQ(json::parse(g.install_json)["app_id"], "com.block");
       }},
      {"mistyped_protocol_keeps_the_blocks", R"({"channel_id":2001,"client_pseudo_protocol":"P://a?rid=7"})",
       R"({"client_pseudo_protocol":5})",
       [](const GConfig& g) {
         // The refused protocol does not disturb the block's valid one, which install_config
         // keeps.
         EXPECT_EQ(g.install_config.client_pseudo_protocol, "P://a?rid=7");
         // The serialized block still carries the protocol member but with its value erased to an
         // empty string.
         EXPECT_EQ(g.install_json, R"({"channel_id":2001,"client_pseudo_protocol":""})");
       }},
      {"empty_block", "", R"({"app_id":"com.only"})",
       [](const GConfig& g) {
         // With an empty block the option alone fills the config, and channel_id falls back to its
         // default 2000.
         EXPECT_EQ(g.install_config.app_id, "com.only");
         EXPECT_EQ(g.install_config.channel_id, 2000u);
       }},
      {"empty_block_no_option", "", std::nullopt,
       [](const GConfig& g) {
         // No block and no option: install_json ends as "null", the dump of an empty JSON value.
         EXPECT_EQ(g.install_json, "null");
         EXPECT_EQ(g.install_config.channel_id, 2000u);
       }},
      {"mistyped_block_member_refused_alone", R"({"install_mode":true,"app_id":"com.x"})", std::nullopt,
       [](const GConfig& g) {
         // Wrong types in the block itself are refused too: install_mode true is dropped from
         // install_json and keeps 0, while app_id applies.
         EXPECT_EQ(g.install_config.app_id, "com.x");
         EXPECT_EQ(g.install_config.install_mode, 0);
         EXPECT_EQ(g.install_json, R"({"app_id":"com.x"})");
       }},
      {"pseudo_protocol_erased", R"({"client_pseudo_protocol":"PlayHarbor://app/a?rid=9"})", std::nullopt,
       [](const GConfig& g) {
         // The protocol value lives only in install_config; install_json and from_source, which
         // match, hold an empty string in its place.
         EXPECT_EQ(g.install_json, R"({"client_pseudo_protocol":""})");
         EXPECT_EQ(g.from_source, g.install_json);
         EXPECT_EQ(g.install_config.client_pseudo_protocol, "PlayHarbor://app/a?rid=9");
       }},
      {"pseudo_protocol_is_a_member_not_text", R"({"channel_id":2100,"client_pseudo_protocol":"a","x":"a{\"\\"})",
       R"({"client_pseudo_protocol":"a"})",
       [](const GConfig& g) {
         // The erasure works on the parsed member, not on text: "a" also appears inside x's value
         // next to a quote, a brace and a backslash, yet only the protocol member changes.
         json doc = json::parse(g.install_json);
         EXPECT_EQ(doc, json::parse(R"({"channel_id":2100,"client_pseudo_protocol":"","x":"a{\"\\"})"));
         EXPECT_EQ(g.from_source, g.install_json);
       }},
      {"pseudo_protocol_that_is_json_punctuation", block, R"({"client_pseudo_protocol":"{"})",
       [](const GConfig& g) {
         // A protocol that is bare JSON punctuation is erased without breaking the other members.
         json doc = json::parse(g.install_json);
         EXPECT_EQ(doc["client_pseudo_protocol"], "");
         EXPECT_EQ(doc["channel_id"], 2001);
         EXPECT_EQ(doc["extra_info"], json::parse(R"({"k":1})"));
         EXPECT_EQ(g.install_config.client_pseudo_protocol, "{");
       }},
      {"pseudo_protocol_with_quote_and_backslash", block, R"({"client_pseudo_protocol":"P://a?q=\"x\\y"})",
       [](const GConfig& g) {
         // Quote and backslash reach install_config unescaped, exactly as the option spelled them.
         json doc = json::parse(g.install_json);
         EXPECT_EQ(doc["client_pseudo_protocol"], "");
         EXPECT_EQ(doc["app_id"], "com.block");
         EXPECT_EQ(g.install_config.client_pseudo_protocol, "P://a?q=\"x\\y");
       }},
      {"carousel", R"({"carousel_image_url":["u1","u2"]})", std::nullopt,
       [](const GConfig& g) {
         // Each carousel URL becomes one carousel_images entry in order, not yet loaded.
         ASSERT_EQ(g.carousel_images->size(), 2u);
         EXPECT_EQ((*g.carousel_images)[1].url, "u2");
         EXPECT_FALSE((*g.carousel_images)[1].loaded);
       }},
  };
  // A fresh GConfig per case, so no case sees another's merge.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GConfig config;
    config.install_json = c.block;
    // value_or("") supplies text even when the option is absent; the second argument, not the
    // text, says whether the option was given.
    config.ApplyInstallJson(c.from_source.value_or(""), c.from_source.has_value());
    c.check(config);
  }
}

// A member of the wrong type in "from-source" is refused on its own, with a
// line; the block and the option's other members stand.
TEST(GConfigTest, FromSourceMemberOfEachWrongTypeIsRefusedAlone) {
  // Each wrong JSON type for client_pseudo_protocol is tried in turn: number, object, null, array,
  // bool and float.
  testing_support::TestSysroot sysroot;
  const std::string block = R"({"channel_id":2077,"display_name":"Game"})";
  for (const char* value : {"5", R"({"k":1})", "null", R"(["x"])", "true", "1.5"}) {
    SCOPED_TRACE(value);
    GConfig config;
    config.install_json = block;
    // Builds for example {"client_pseudo_protocol":5,"app_type":4}; app_type must still apply.
    config.ApplyInstallJson(std::string(R"({"client_pseudo_protocol":)") + value + R"(,"app_type":4})", true);
    EXPECT_EQ(config.install_config.channel_id, 2077u);
    EXPECT_EQ(config.install_config.display_name, "Game");
    EXPECT_EQ(config.install_config.app_type, 4);
    // Neither source gives a valid protocol, so it stays empty.
    EXPECT_EQ(config.install_config.client_pseudo_protocol, "");
    // Here install_json has no protocol member at all, since no valid one was ever merged in.
    EXPECT_EQ(json::parse(config.install_json),
              json::parse(R"({"channel_id":2077,"display_name":"Game","app_type":4})"));
    EXPECT_EQ(config.from_source, config.install_json);
  }
}

// InitRid takes the rid query parameter from the pseudo-protocol and overwrites rid with it.
TEST(GConfigTest, InitRidTakesTheQueryValue) {
  struct Case {
    const char* protocol;
    const char* rid;
  };
  // With rid=42 the result is "42"; a protocol without rid still replaces "old" with an empty
  // string.
  for (const Case& c : {Case{"PlayHarbor://app/x?rid=42&y=1", "42"}, Case{"PlayHarbor://app/x?y=1", ""}}) {
    GConfig config;
    config.rid = "old";
    config.install_config.client_pseudo_protocol = c.protocol;
    config.InitRid();
    EXPECT_EQ(config.rid, c.rid);
  }
  // With no protocol set, InitRid leaves the earlier rid in place.
  GConfig config;
  config.rid = "old";
  config.InitRid();
  EXPECT_EQ(config.rid, "old");
}

// A saved auto-continue task supplies the block and its count when InitInstallConfig sees
// --auto-continue-install=1.
TEST(GConfigTest, AutoContinueTaskReplacesTheBlock) {
  testing_support::TestSysroot sysroot;
  InstallContinuedTaskStore();
  // A count of 2 with an installer parameter that names app_id and channel_id 3000.
  ContinueInstallTaskInfo task{2, R"({"app_id":"com.cont","channel_id":3000})", "", 0};
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  GConfig config;
  // Points own_file_path at a file that does not exist, so no block appended to the program can
  // compete with the task.
  config.own_file_path = (sysroot.path() / "none").string();
  config.SetCommandLine({"p", "--auto-continue-install=1"});
  EXPECT_TRUE(config.InitInstallConfig());
  EXPECT_EQ(config.continue_count, 2);
  // The task's app_id counts as coming from the source.
  EXPECT_TRUE(config.app_id_from_source);
  EXPECT_EQ(config.install_config.channel_id, 3000u);
  // The task is deleted as soon as it has been read.
  EXPECT_EQ(TryGetContinueInstallTaskInfo(), std::nullopt);  // removed at once
}

// A task whose count is 3 makes InitInstallConfig fail. It leaves count 0, an empty install_json
// and default channel, and reports the abort.
TEST(GConfigTest, AutoContinueWithBadCountAborts) {
  testing_support::TestSysroot sysroot;
  InstallContinuedTaskStore();
  std::filesystem::path dir = sysroot.Host(ContinueInstallDataDirectory()) / "continue_install_task";
  std::filesystem::create_directories(dir);
  // Writes the task file directly, with count 3, where the store keeps it.
  std::ofstream(dir / "task.json") << R"({"count":3,"installer_param":"{}","display_name":"","timestamp":0})";
  GConfig config;
  config.SetCommandLine({"p", "--auto-continue-install", "0"});
  EXPECT_FALSE(config.InitInstallConfig());
  EXPECT_EQ(config.continue_count, 0);
  EXPECT_EQ(config.install_json, "");
  EXPECT_EQ(config.install_config.channel_id, 2000u);
  // The last reporter event must be the auto-continue report, carrying the action and the task's
  // count.
  auto events = velmars_report::Reporter::GetInstance().RecentEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "auto_continue_install");
  EXPECT_EQ(events.back().params.at("action"), "5");
  EXPECT_EQ(events.back().params.at("count"), "3");
}

TEST(GConfigTest, InitWritesChannelAndSourceForAFreshInstall) {
  testing_support::TestSysroot sysroot;
  // An override_install_version registry value becomes install_config.version.
  WriteRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Corvane\\Velmars", "override_install_version", "9.9.9.9");
  GConfig config;
  config.own_file_path = (sysroot.path() / "none").string();
  // 4294967297 is 2^32 + 1.
  config.SetCommandLine({"p", "--from-source", R"({"channel_id":4294967297,"app_id":"a"})"});
  EXPECT_TRUE(config.Init());
  EXPECT_EQ(config.install_config.version, "9.9.9.9");
  // The ChannelId written for that channel reads back as 1, so only its low 32 bits reach the
  // registry.
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, product::BaseRegistryKey(), "ChannelId", 0), 1u);
  // InstallSource holds exactly the merged install_json text.
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, product::BaseRegistryKey(), "InstallSource", ""),
            config.install_json);
}

// GetDiskSpaceRequired takes the first entry of "apps" (array or object). It parses that entry's
// ext_info string as JSON and reads disk_space_required from it, falling back to
// kDefaultDiskSpaceRequired whenever any step fails.
TEST(DefaultDirectoryTest, DiskSpaceRequiredFromAppDetail) {
  struct Case {
    std::string text;
    uint64_t bytes;
  };
  // -1 wraps to the largest 64-bit value and 2.5 truncates to 2. An ext_info given as an object
  // rather than a string, a non-container "apps" and empty text all yield the default.
  std::vector<Case> cases = {
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":5368709120}"}]})", 5368709120ull},
      {R"({"apps":{"x":{"ext_info":"{\"disk_space_required\":7}"}}})", 7},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":-1}"}]})", 0xFFFFFFFFFFFFFFFFull},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":2.5}"}]})", 2},
      // Floats that no 64-bit unsigned integer holds.
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":1.5e300}"}]})", kDefaultDiskSpaceRequired},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":-2.5e20}"}]})", kDefaultDiskSpaceRequired},
      {R"({})", kDefaultDiskSpaceRequired},
      {R"({"apps":[]})", kDefaultDiskSpaceRequired},
      {R"({"apps":[{"ext_info":"not json"}]})", kDefaultDiskSpaceRequired},
      {R"({"apps":[{"ext_info":{"disk_space_required":1}}]})", kDefaultDiskSpaceRequired},
      {R"({"apps":5})", kDefaultDiskSpaceRequired},
      {"", kDefaultDiskSpaceRequired},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDiskSpaceRequired(c.text), c.bytes) << c.text;
}

// Each disk becomes bracketed fields with Y/N flags, disks are joined by " | ", and an empty list
// gives an empty string.
TEST(DefaultDirectoryTest, FormatsDiskInfo) {
  // The fields in order are root, total, free, then the system, SSD, USB and enough-space flags,
  // as the expected text shows.
  DiskInfo c{"C:/", 100, 50, true, true, false, true};
  DiskInfo d{"D:/", 900, 800, false, false, true, false};
  EXPECT_EQ(FormatDiskInfoList({c, d}),
            "[Root:C:/][Total:100][Free:50][System:Y][SSD:Y][USB:N][Enough:Y] | "
            "[Root:D:/][Total:900][Free:800][System:N][SSD:N][USB:Y][Enough:N]");
  EXPECT_EQ(FormatDiskInfoList({}), "");
}

// InitDefaultDirectory keeps the install, data and download folders on C when C has enough free
// space and moves all three to D otherwise. Here C with 50 GB free stays and C with 15 GB free
// gives way to D.
TEST(DefaultDirectoryTest, DirectoriesMoveToDWhenCIsTooSmall) {
  struct Case {
    uint64_t c_free;
    const char* install;
    const char* data;
    const char* download;
  };
  std::vector<Case> cases = {
      {50000000000ull, "C:\\Program Files\\Corvane\\PlayHarbor", "C:\\Program Files\\Corvane\\PlayHarborData",
       "C:\\Program Files\\Corvane\\PlayHarborData\\Component"},
      {15000000000ull, "D:\\Program Files\\Corvane\\PlayHarbor", "D:\\Program Files\\Corvane\\PlayHarborData",
       "D:\\Program Files\\Corvane\\PlayHarborData\\Component"},
  };
  for (const auto& c : cases) {
    testing_support::TestSysroot sysroot;
    // drives.json describes the drives the config sees: a 100 GB SSD C with the case's free space
    // and a 1 TB D with 900 GB free.
    sysroot.WriteJson("drives.json",
                      {{"C", {{"fs", "NTFS"}, {"type", "fixed"}, {"total", 100000000000ull}, {"free", c.c_free},
                              {"ssd", true}, {"usb", false}}},
                       {"D", {{"fs", "NTFS"}, {"type", "fixed"}, {"total", 1000000000000ull},
                              {"free", 900000000000ull}, {"ssd", false}, {"usb", false}}}});
    GConfig config;
    config.InitDefaultDirectory();
    EXPECT_EQ(config.default_install_directory, c.install);
    EXPECT_EQ(config.default_data_directory, c.data);
    EXPECT_EQ(config.download_directory, c.download);
    // The recommended disk is on the same drive as the chosen install folder.
    EXPECT_EQ(config.recommended_disk_root.substr(0, 1), std::string(c.install).substr(0, 1));
  }
}

// Two start calls lead to one fetch, and RefreshDiskInfo never blocks on a fetch still running.
// The arrival callback runs once the answer comes, and a fetch that succeeded is not repeated.
TEST(DefaultDirectoryTest, AppDetailIsFetchedOnceInTheBackground) {
  testing_support::TestSysroot sysroot;
  std::atomic<int> calls{0};
  std::mutex gate;
  // Locking the gate here makes the fetcher block until held.unlock below.
  std::unique_lock<std::mutex> held(gate);  // the gateway holds the request
  GConfig::SetAppInfoFetcher([&](const std::string& app_id) -> std::optional<std::string> {
    ++calls;
    EXPECT_EQ(app_id, "com.t");
    std::lock_guard<std::mutex> wait(gate);
    return R"({"apps":[{"ext_info":"{\"disk_space_required\":1024}"}]})";
  });
  GConfig config;
  config.install_config.app_id = "com.t";
  config.StartAppInfoFetch();
  config.StartAppInfoFetch();
  // The fetcher is still blocked, so a 50 ms wait reports no answer.
  EXPECT_FALSE(config.WaitAppInfo(std::chrono::milliseconds(50)));
  config.RefreshDiskInfo();  // never waits for the gateway
  // Until the answer arrives the default disk-space figure stays.
  EXPECT_EQ(config.disk_space_required, kDefaultDiskSpaceRequired);
  std::atomic<bool> told{false};
  // The callback may run on the fetching thread, hence the atomic flag and the polling wait below.
  config.WhenAppInfoArrives([&] { told = true; });
  held.unlock();
  EXPECT_TRUE(config.WaitAppInfo(std::chrono::seconds(10)));
  EXPECT_EQ(config.disk_space_required, 1024u);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return told.load(); }, std::chrono::seconds(5)));
  config.RefreshDiskInfo();
  // Two starts and two refreshes made a single fetcher call.
  EXPECT_EQ(calls.load(), 1);
  // Clears the static fetcher so later tests do not call this lambda, whose captured locals are
  // gone.
  GConfig::SetAppInfoFetcher(nullptr);
}

// Until one app-detail fetch succeeds, every refresh asks again; after it,
// never again.
TEST(DefaultDirectoryTest, RefreshAsksAgainUntilOneFetchSucceeds) {
  // Worked counts: "always failing" makes 1 start plus 4 refreshes, 5 calls. "two failures, then
  // success" fails on start and on the first refresh and succeeds on the second, then stops at 3
  // calls. An empty answer counts as a failure, so that case stops at 2.
  const std::string ok = R"({"apps":[{"ext_info":"{\"disk_space_required\":1024}"}]})";
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;  // the last one repeats
    int refreshes;
    int calls;
    uint64_t required;
  } cases[] = {
      {"first fetch succeeds", {ok}, 4, 1, 1024},
      {"two failures, then success", {std::nullopt, std::nullopt, ok}, 5, 3, 1024},
      {"an empty answer is a failure", {std::string(), ok}, 3, 2, 1024},
      {"always failing", {std::nullopt}, 4, 5, kDefaultDiskSpaceRequired},
  };
  testing_support::TestSysroot sysroot;
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    GConfig::SetAppInfoFetcher([&](const std::string&) -> std::optional<std::string> {
      const size_t n = static_cast<size_t>(calls++);
      // Clamping the index makes the last answer repeat for every later call.
      return c.answers[std::min(n, c.answers.size() - 1)];
    });
    GConfig config;
    config.install_config.app_id = "com.t";
    config.StartAppInfoFetch();  // start-up's fetch
    ASSERT_TRUE(config.WaitAppInfo(std::chrono::seconds(10))) << c.name;
    for (int i = 0; i < c.refreshes; ++i) {
      config.RefreshDiskInfo();
      // WaitAppInfo returns true at once when a refresh started no fetch.
      ASSERT_TRUE(config.WaitAppInfo(std::chrono::seconds(10))) << c.name;  // the fetch it started, if any
    }
    EXPECT_EQ(calls.load(), c.calls) << c.name;
    EXPECT_EQ(config.disk_space_required, c.required) << c.name;
  }
  GConfig::SetAppInfoFetcher(nullptr);
}

}  // namespace

namespace {

// One case per process: the product queries are fixed at first use.
struct ProductCase {
  const char* name;
  // When main_version is set, the product is written as installed with that version. store_ui adds
  // the store UI DLL, brand_code is the BrandCode qword, and fully is the expected
  // IsProductFullyInstalled result.
  const char* main_version;  // nullptr: not installed
  bool store_ui;
  uint64_t brand_code;
  bool fully;
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

class ProductQueryTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ProductQueryTest, InstalledAndFullyInstalled) {
  const ProductCase& c = GetParam();
  testing_support::TestSysroot sysroot;
  // Installed means a Version in the component and base keys, a BrandCode, and both executables in
  // the main client version directory.
  if (c.main_version) {
    WriteRegistryString(HKEY_CURRENT_USER, product::ComponentRegistryKey(1), "Version", c.main_version);
    WriteRegistryString(HKEY_CURRENT_USER, product::BaseRegistryKey(), "Version", c.main_version);
    WriteRegistryQword(HKEY_CURRENT_USER, product::ComponentRegistryKey(1), "BrandCode", c.brand_code);
    std::filesystem::path dir = sysroot.Host(product::MainClientVersionDirectory());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "PlayHarbor.exe") << "x";
    std::ofstream(dir / "PlayHarborEmulator.exe") << "x";
    if (c.store_ui) std::ofstream(sysroot.Host(GetStoreUiDllPath())) << "x";
  }
  // IsProductInstalledNotFully must equal installed and not fully installed.
  EXPECT_EQ(GConfig::IsProductInstalled(), c.main_version != nullptr);
  EXPECT_EQ(GConfig::IsProductFullyInstalled(), c.fully);
  EXPECT_EQ(GConfig::IsProductInstalledNotFully(), c.main_version != nullptr && !c.fully);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductQueryTest,
    ::testing::Values(ProductCase{"not_installed", nullptr, false, 0, false},
                      ProductCase{"store_ui_present", "3.0.90.0", true, 10, true},
                      ProductCase{"brand_10", "3.0.50.0", false, 10, false},
                      ProductCase{"brand_10_in_low_bits", "3.0.50.0", false, 0x10000000AULL, false},
                      ProductCase{"older_main_version", "3.0.86.9", false, 0, true},
                      ProductCase{"main_version_3_0_87", "3.0.87.0", false, 0, false}),
    [](const ::testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

// HasTargetApp is false for an absent or empty app_id, for ids beginning with the tested install
// prefix, and for app_pullup_type 2. It is true for other ids with pullup type 1 or none; the id
// that only shares the prefix's start without its final dot is true as well.
TEST(GConfigTest, TargetAppAndSdkSource) {
  struct Case {
    std::optional<std::string> app_id;
    std::optional<int32_t> app_pullup_type;
    bool target;
  };
  // HasTargetApp and IsSdkSource are static and read the shared instance, so the test sets its
  // members directly.
  GConfig& config = GConfig::Instance();
  for (const Case& c : {Case{std::nullopt, std::nullopt, false}, Case{"", std::nullopt, false},
                        Case{"com.pcbccsdk.install.", std::nullopt, false},
                        Case{"com.pcbccsdk.install.game", std::nullopt, false},
                        Case{"com.pcbccsdk.installer", std::nullopt, true}, Case{"com.game", 2, false},
                        Case{"com.game", 1, true}, Case{"com.game", std::nullopt, true}}) {
    config.install_config.app_id = c.app_id;
    config.install_config.app_pullup_type = c.app_pullup_type;
    EXPECT_EQ(GConfig::HasTargetApp(), c.target) << c.app_id.value_or("<absent>");
  }
  config.install_config.source_trace = "PcbccSdk";
  EXPECT_TRUE(GConfig::IsSdkSource());
  // A longer value sharing the same start does not match, so the source comparison is exact.
  config.install_config.source_trace = "PcbccSdk2";
  EXPECT_FALSE(GConfig::IsSdkSource());
}

}  // namespace
