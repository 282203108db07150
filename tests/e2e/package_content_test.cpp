// Whole silent runs over packages whose content cannot be unpacked as it
// is: a link that leads out of the component folder, and a component folder
// on a disk too small for the package (by its listed size, or only by the
// pages its files take). The run ends with the unpack failure and leaves no
// partial component folder behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

// A package of 32,000 links with names of 200 bytes: its links are checked
// in three runs of the engine, the listing and the data read once each
// beside a second listing, and it is unpacked and installed. (Asked for 64
// KiB of link names at a time, the engine ran 300 times and took minutes
// before the unpack began.)
TEST(PackageContentTest, ThirtyTwoThousandLinksAreCheckedAndInstalled) {
  constexpr int kLinks = 32000;
  InstallEnv env;
  testing_support::PackageSpec spec;
  for (int i = 0; i < kLinks; ++i) {
    std::string name = std::to_string(i) + "-";
    name.resize(200, 'n');
    spec.links.emplace_back("resources/icon/" + name, "apk.ico");
  }
  spec.stored = true;  // packing the header of 6.4 MB of names takes the engine long
  env.AddPackage(spec);
  env.StartServers();
  env.Stamp();
  const fs::path runs = env.sysroot().path() / "engine-runs";
  const fs::path engine = env.WriteEngineStandin("counting-7zz", "echo \"$1\" >> '" + runs.string() + "'");
  ::setenv("VELMARS_7ZZ", engine.c_str(), 1);
  const pid_t pid = env.Spawn({"--mode", "2"});
  ::unsetenv("VELMARS_7ZZ");
  // Generous for a machine that is busy: the limit is for a run that hangs.
  EXPECT_EQ(InstallEnv::WaitExit(pid, 240s), 0) << env.Log();
  std::ifstream in(runs);
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word);) words.push_back(word);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"l", "l", "x", "x"}));
  EXPECT_FALSE(env.StandinLines("Setup.exe.jsonl").empty());
}

// A full disk that the engine reports in the user's language (here German)
// is still a full disk: the unpack is not tried again.
TEST(PackageContentTest, FullDiskInAnotherLanguageIsNotTriedAgain) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  const fs::path runs = env.sysroot().path() / "unpacks";
  const fs::path engine = env.WriteEngineStandin(
      "german-7zz", "if [ \"$1\" = x ]; then echo x >> '" + runs.string() +
                        "'; printf '\\nSystem ERROR:\\nerrno=28 : Auf dem Ger\xc3\xa4t ist kein Speicherplatz mehr "
                        "verf\xc3\xbcgbar\\n' >&2; exit 2; fi");
  ::setenv("VELMARS_7ZZ", engine.c_str(), 1);
  const int code = env.RunSilent();
  ::unsetenv("VELMARS_7ZZ");
  EXPECT_EQ(code, 5) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("Speicherplatz"), std::string::npos) << log;
  EXPECT_NE(log.find("not tried again"), std::string::npos) << log;
  std::ifstream recorded(runs);
  const std::string unpacks((std::istreambuf_iterator<char>(recorded)), {});
  EXPECT_EQ(unpacks, "x\n") << "unpacked more than once";
}

// The component folder lies on a small disk; the package is downloaded to
// another folder and stays there for the next run. A package whose listed
// size is more than the disk's free space is refused before the engine
// writes; one whose size fits but whose files' pages do not meets the full
// disk once and is not tried again. Neither leaves a partial folder.
struct FullDiskCase {
  std::string name;
  uint64_t padding_bytes;  // one incompressible file
  int small_files;         // 1-byte files, a page each on disk
  uint64_t disk_bytes;
  std::string line;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class PackageFullDiskTest : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(PackageFullDiskTest, UnpackFailsWithTheReasonOnceAndLeavesNoPartialFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  const FullDiskCase& c = GetParam();
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = c.padding_bytes;
  spec.small_files = c.small_files;
  const auto package = env.AddPackage(spec);
  env.StartServers();
  env.Stamp();
  const fs::path components = env.sysroot().Host(kComponentFolder);
  testing_support::TmpfsMount disk(components, c.disk_bytes, 0755);
  ASSERT_TRUE(disk.ok()) << disk.error();

  EXPECT_EQ(env.RunSilent({"--download-directory", "C:\\Downloads"}), 5) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find(c.line), std::string::npos) << log;
  const size_t first = log.find("extract file fail");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("extract file fail", first + 1), std::string::npos) << "tried again\n" << log;
  EXPECT_NE(log.find("not tried again"), std::string::npos) << log;
  EXPECT_TRUE(HoldsNothing(components / spec.name));
  const fs::path kept = env.sysroot().Host("C:\\Downloads\\" + spec.name + ".7z");
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(testing_support::FileMd5Lower(kept), package.md5);
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageFullDiskTest,
    ::testing::Values(FullDiskCase{"ListedSizeTooLarge", 4u << 20, 0, 1u << 20, "not enough room to unpack"},
                      FullDiskCase{"PagesTooMany", 0, 2000, 4u << 20, "No space left on device"}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
