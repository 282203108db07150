// Tests keep to their own folders: a test process has a home of its own, and
// product code run without a TestSysroot, in the process or in a program it
// starts, writes into that home and never into the user's.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sysroot.h"
#include "support/test_home.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;

TEST(TestHomeTest, ProcessHomeIsAFreshFolderOfItsOwn) {
  const fs::path home = testing_support::TestHomePath();
  ASSERT_FALSE(home.empty());
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(std::getenv("HOME"), home.string());
  EXPECT_EQ(std::getenv("VELMARS_SYSROOT"), nullptr);
  const passwd* own = ::getpwuid(::geteuid());
  ASSERT_NE(own, nullptr);
  EXPECT_NE(home, fs::path(own->pw_dir));
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const char* value = std::getenv(var);
    ASSERT_NE(value, nullptr) << var;
    EXPECT_EQ(fs::path(value).string().rfind(home.string() + "/", 0), 0u) << var << "=" << value;
  }
}

TEST(TestHomeTest, ProgramWithoutSysrootWritesIntoTheTestsHome) {
  const fs::path home = testing_support::TestHomePath();
  const fs::path expected = home / ".local/share/velmars/sysroot";
  EXPECT_EQ(platform::DefaultSysrootPath(), expected);
  const std::string regtool = (testing_support::BuildDir() / "src/platform/tools/regtool").string();
  ASSERT_EQ(testing_support::RunProgram({regtool, "set", "HKCU\\Software\\HomeProbe", "v", "REG_DWORD", "7"}), 0);
  EXPECT_TRUE(fs::exists(expected / "registry.db"));
  std::string out;
  ASSERT_EQ(testing_support::RunProgram({regtool, "query", "HKCU\\Software\\HomeProbe", "v"}, &out), 0);
  EXPECT_NE(out.find('7'), std::string::npos) << out;
}

}  // namespace
