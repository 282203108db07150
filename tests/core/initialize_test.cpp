/*
 * Checks the names of the installer's single-instance mutexes and when they are global, and that
 * taking one reports whether it was already held.
 */
#include <gtest/gtest.h>

#include "boot/initialize.h"
#include "impl/install.h"
#include "support/test_sysroot.h"

namespace {

TEST(InitializeTest, InstanceMutexNames) {
  struct Case {
    int32_t action;
    bool elevated;
    const char* name;
    bool global;
  };
  // Action 1 adds the channel to the name and is global only when elevated; actions 0 and 2 share
  // the plain name and are always global.
  for (const Case& c : {Case{0, false, "PlayHarborInstaller.exe", true}, Case{2, true, "PlayHarborInstaller.exe", true},
                        Case{1, true, "PlayHarborInstaller.exe-2000", true},
                        Case{1, false, "PlayHarborInstaller.exe-2000", false}}) {
    EXPECT_EQ(InstallerInstanceMutexName(2000, c.action), c.name);
    EXPECT_EQ(InstallerInstanceMutexGlobal(c.action, c.elevated), c.global);
  }
  EXPECT_EQ(IsInstallingMutexName(), "VelmarsInstaller.exe_is_installing");
}

TEST(InitializeTest, DownloaderAndInstallerDoNotExcludeEachOther) {
  testing_support::TestSysroot sysroot;
  // False means the mutex was free and is now held; true means it was already taken.
  EXPECT_FALSE(InstallerInstanceMutex(2000, 0, true));
  EXPECT_FALSE(InstallerInstanceMutex(2000, 1, true));  // per-channel name
  EXPECT_TRUE(InstallerInstanceMutex(2000, 1, true));   // same channel: taken
  EXPECT_FALSE(InstallerInstanceMutex(2001, 1, true));
  // Action 2 uses the plain name that action 0 already holds, even with another channel.
  EXPECT_TRUE(InstallerInstanceMutex(7, 2, false));     // the plain name again
  EXPECT_TRUE(ReleaseInstallerInstanceMutex(2000, 0, true));
  EXPECT_FALSE(InstallerInstanceMutex(2000, 0, true));
}

}  // namespace
