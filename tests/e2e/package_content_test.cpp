// Whole silent runs over packages whose content cannot be unpacked as it
// is: a link that leads out of the component folder, and a component folder
// on a disk too small for the package. The run ends with the unpack failure
// and leaves no partial component folder behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include "e2e_install_env.h"
#include "support/tmpfs_mount.h"

namespace e2e {
namespace {

constexpr char kComponentFolder[] = "C:\\Program Files\\Corvane\\PlayHarborData\\Component";

bool HoldsNothing(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

TEST(PackageContentTest, AbsoluteLinkRefusesThePackageBeforeAnythingIsWritten) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.links = {{"resources/passwd", "/etc/passwd"}};
  env.AddPackage(spec);
  env.StartServers();
  env.Stamp();
  EXPECT_EQ(env.RunSilent(), 5) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("Dangerous link path refused: resources/passwd -> /etc/passwd"), std::string::npos) << log;
  // Nothing of the package was written, so nothing of it ran.
  EXPECT_TRUE(HoldsNothing(env.sysroot().Host(std::string(kComponentFolder) + "\\" + spec.name)));
  EXPECT_TRUE(env.FindFiles("PlayHarborLauncher.exe").empty());
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
}

// The component folder lies on a small disk; the package is downloaded to
// another folder and stays there for the next run.
TEST(PackageContentTest, FullDiskUnpackFailsWithTheReasonAndLeavesNoPartialFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = 4 << 20;
  const auto package = env.AddPackage(spec);
  env.StartServers();
  env.Stamp();
  const fs::path components = env.sysroot().Host(kComponentFolder);
  testing_support::TmpfsMount disk(components, 1 << 20, 0755);
  ASSERT_TRUE(disk.ok()) << disk.error();

  EXPECT_EQ(env.RunSilent({"--download-directory", "C:\\Downloads"}), 5) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("extract file fail"), std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  EXPECT_TRUE(HoldsNothing(components / spec.name));
  const fs::path kept = env.sysroot().Host("C:\\Downloads\\" + spec.name + ".7z");
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(testing_support::FileMd5Lower(kept), package.md5);
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
}

}  // namespace
}  // namespace e2e
