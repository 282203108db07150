// The analytics SDK's debug mode as the installer sets it up: the registry
// switch gives the debug app key (and with it the store's name) and the
// SDK log beside the program; without it there is no SDK log at all.
#include <gtest/gtest.h>

#include "e2e_install_env.h"

namespace e2e {
namespace {

const std::string kBase = "HKLM\\SOFTWARE\\Corvane\\PlayHarbor";

std::string Regtool() { return (testing_support::BuildDir() / "src/platform/tools/regtool").string(); }

void RunInstall(InstallEnv& env) {
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
}

TEST(AnalyticsDebugModeTest, RegistrySwitchGivesTheDebugKeyAndTheSdkLog) {
  InstallEnv env;
  ASSERT_EQ(testing_support::RunProgram({Regtool(), "set", kBase, "DEV_enable_tally_debug", "REG_QWORD", "1"}), 0);
  RunInstall(env);
  EXPECT_EQ(env.FindFiles("zq_TRACEMODEKY47382_0e.db").size(), 1u);
  EXPECT_TRUE(env.FindFiles("zq_7QAZ51RTK2MX8PDC_0e.db").empty());
  fs::path log = fs::path(env.program()).parent_path() / "tally_report.log";
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("sdk init debug:true, db path:C:\\"), std::string::npos) << text;
  EXPECT_NE(text.find("Live Debug Device Id: "), std::string::npos) << text;
  EXPECT_NE(text.find("Run_Request, event_code=installer_stage"), std::string::npos) << text;
}

TEST(AnalyticsDebugModeTest, WithoutTheSwitchThereIsNoSdkLog) {
  InstallEnv env;
  // A REG_DWORD 1 is not the switch.
  ASSERT_EQ(testing_support::RunProgram({Regtool(), "set", kBase, "DEV_enable_tally_debug", "REG_DWORD", "1"}), 0);
  RunInstall(env);
  EXPECT_EQ(env.FindFiles("zq_7QAZ51RTK2MX8PDC_0e.db").size(), 1u);
  EXPECT_TRUE(env.FindFiles("tally_report.log").empty());
}

}  // namespace
}  // namespace e2e
