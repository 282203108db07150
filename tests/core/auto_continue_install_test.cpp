/*
 * Tests the continue-install task through a test sysroot. Saving writes a JSON file, reading
 * parses it back, and removing deletes both the file and the run key. Each step is checked through
 * the last reported event's action, result and package fields.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "support/test_sysroot.h"
#include "telemetry/reporter.h"
#include "tool/auto_continue_install.h"

namespace {

velmars_report::ReportedEvent LastEvent() {
  auto events = velmars_report::Reporter::GetInstance().RecentEvents();
  EXPECT_FALSE(events.empty());
  // Returns an empty event when nothing was reported, so back() is never called on an empty list.
  return events.empty() ? velmars_report::ReportedEvent{} : events.back();
}

std::filesystem::path TaskFile(const testing_support::TestSysroot& sysroot) {
  // Maps the data directory into the sysroot's host tree.
  return sysroot.Host(ContinueInstallDataDirectory()) / "continue_install_task" / "task.json";
}

TEST(AutoContinueInstallTest, SaveReadRemoveRoundTrip) {
  testing_support::TestSysroot sysroot;
  ContinueInstallTaskInfo info{1, R"({"app_id":"com.a"})", "", 0};
  ASSERT_TRUE(SaveContinueInstallTaskInfo(info));
  EXPECT_EQ(LastEvent().params.at("action"), "2");
  EXPECT_EQ(LastEvent().params.at("result"), "1");
  std::ifstream in(TaskFile(sysroot));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Keys are written in sorted order, and installer_param is stored as an escaped JSON string.
  EXPECT_EQ(text, R"({"count":1,"display_name":"","installer_param":"{\"app_id\":\"com.a\"}","timestamp":0})");

  auto read = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count, 1);
  EXPECT_EQ(LastEvent().params.at("action"), "3");
  EXPECT_EQ(LastEvent().params.at("pkgname"), "com.a");
  EXPECT_EQ(LastEvent().params.at("proc_name"), product::ExeBaseName());

  ASSERT_TRUE(AddContinueInstallRunKey());
  RemoveContinueInstallTask(read->installer_param, 1, 0);
  EXPECT_FALSE(std::filesystem::exists(TaskFile(sysroot)));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, kRunKey, kRunValueName, "<none>"), "<none>");
  EXPECT_EQ(LastEvent().params.at("action"), "1");
  EXPECT_EQ(LastEvent().params.at("result"), "0");
  RemoveContinueInstallTask("not json", 1, 1);  // no file: still code 0
  EXPECT_EQ(LastEvent().params.at("result"), "0");
  EXPECT_EQ(LastEvent().params.at("pkgname"), "");
  EXPECT_EQ(LastEvent().params.at("from_source"), "not json");
}

TEST(AutoContinueInstallTest, LimitAndBadFiles) {
  testing_support::TestSysroot sysroot;
  // A count of 3 is refused and nothing is written, yet the save still reports action 2 with
  // result 1.
  EXPECT_FALSE(SaveContinueInstallTaskInfo({3, "{}", "", 0}));
  EXPECT_EQ(LastEvent().params.at("action"), "2");
  EXPECT_EQ(LastEvent().params.at("result"), "1");
  EXPECT_FALSE(std::filesystem::exists(TaskFile(sysroot)));
  std::filesystem::create_directories(TaskFile(sysroot).parent_path());
  // A file without a timestamp, one with a string count and one that is not JSON each read as
  // nothing.
  for (const char* text : {R"({"count":1,"installer_param":"{}","display_name":""})",
                           R"({"count":"1","installer_param":"{}","display_name":"","timestamp":0})", "garbage"}) {
    std::ofstream(TaskFile(sysroot)) << text;
    EXPECT_EQ(TryGetContinueInstallTaskInfo(), std::nullopt) << text;
  }
  std::ofstream(TaskFile(sysroot)) << R"({"count":1,"installer_param":"{}","display_name":"","timestamp":0})";
  auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  // An installer_param of "{}" gives an empty pkgname.
  EXPECT_EQ(LastEvent().params.at("pkgname"), "");
}

TEST(AutoContinueInstallTest, RunValueNamesTheLauncher) {
  // The run value quotes the launcher path and appends fixed flags, ending with a trailing space.
  EXPECT_EQ(BuildContinueInstallRunValue("C:\\Program Files\\Corvane\\PlayHarbor\\Application\\PlayHarborLauncher.exe"),
            "\"C:\\Program Files\\Corvane\\PlayHarbor\\Application\\PlayHarborLauncher.exe\" "
            "--auto-continue-install \"1\" --from \"9\" --launch-proc-name \"PlayHarborInstaller.exe\" ");
}

}  // namespace
