// The cancel step: the uninstaller's command line, and a missing
// uninstaller.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/core_test_util.h"
#include "foundation/product_env.h"
#include "support/test_sysroot.h"
#include "tool/cancel_install.h"

namespace {

TEST(CancelInstallTest, CommandLineHasBothOptionsInNameOrder) {
  // The exact text is expected, including the quoted values and the trailing blank after the last
  // option.
  EXPECT_EQ(UninstallerCommandLine(), "--cancel-install \"1\" --force-uninstall \"1\" ");
}

TEST(CancelInstallTest, MissingUninstallerIsOnlyLogged) {
  testing_support::TestSysroot sysroot;
  // The singleton is reset before Init so that state left by another test does not decide the
  // uninstaller path.
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().Init("PlayHarbor");
  // The log is started so the "uninstaller not exist." line can be counted after Uninstall
  // returns.
  base::Logger::Instance().Start("cancel_install_test", std::ios_base::out);
  Uninstall();
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(core_testing::CountOf(log, "uninstaller not exist."), 1u) << log;
  // Nothing was created on the way.
  EXPECT_FALSE(std::filesystem::exists(
      sysroot.Host(MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator))));
}

TEST(CancelInstallTest, AFolderOfThatNameCountsAsPresent) {
  testing_support::TestSysroot sysroot;
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().Init("PlayHarbor");
  // The uninstaller path only has to exist, so a directory in its place passes the check even
  // though it cannot be started.
  std::filesystem::create_directories(sysroot.Host(UninstallerPath()));
  base::Logger::Instance().Start("cancel_install_test", std::ios_base::out);
  Uninstall();  // the start fails; its result is not looked at
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(core_testing::CountOf(log, "uninstaller not exist."), 0u) << log;
}

}  // namespace
