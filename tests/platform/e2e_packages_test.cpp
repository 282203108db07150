/*
 * Runs the test package builder end to end. BuildPackage writes an archive from the options it is
 * given, platform::archive::Extract unpacks it, and RunProgram starts the programs inside it. Each
 * program logs every start as one JSON line under standins/. The first test follows a client
 * package through extraction and a setup that installs into the folder named in the registry, then
 * starts the installed program. The second test builds packages with faults: a missing key file,
 * truncation, a failing setup, an entry that escapes the target folder, and large padding.
 */
#include "support/e2e_packages.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/archive.h"
#include "platform/registry.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
namespace reg = platform::reg;
using namespace testing_support;

namespace {

// Reads one JSON value per line; a line that is not valid JSON, an empty one included, makes parse
// throw.
std::vector<nlohmann::json> ReadJsonLines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace

TEST(E2ePackages, MainClientUnpacksAndItsSetupInstalls) {
  TestSysroot root;
  BuiltPackage pkg = BuildPackage(root.path() / "pkgs", {.name = "main", .type = 1, .version = "5.1.0.2"});
  // The reported md5 must be the file's lowercase hex digest, and the size must be its byte count.
  EXPECT_EQ(pkg.md5, FileMd5Lower(pkg.file));
  EXPECT_EQ(pkg.size, fs::file_size(pkg.file));

  fs::path comp = root.Host("C:\\PlayHarborData\\Component\\main");
  ASSERT_TRUE(platform::archive::Extract(pkg.file, comp).ok());
  for (const char* key : {"PlayHarborLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico", "Setup.exe"}) {
    EXPECT_TRUE(fs::exists(comp / key)) << key;
  }

  // The install path below is on D:, so the machine needs a D: drive for it to map to a host
  // folder.
  root.WriteJson("drives.json", {{"D", nlohmann::json::object()}});  // the machine has a D: drive
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "SOFTWARE\\Corvane\\PlayHarbor"), reg::kSuccess);
  // The version folder checked below lies under this path, so setup reads its target from this
  // registry value.
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "SOFTWARE\\Corvane\\PlayHarbor", "InstallPath", reg::kRegSz,
                          reg::EncodeString("D:\\Games\\PlayHarbor")),
            reg::kSuccess);
  EXPECT_EQ(RunProgram({(comp / "Setup.exe").string(), "--install", "1"}), 0);

  // Exactly one logged start, with --install as the first argument.
  auto calls = ReadJsonLines(root.path() / "standins/Setup.exe.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][1], "--install");
  fs::path version_dir = root.Host("D:\\Games\\PlayHarbor\\Application\\5.1.0.2");
  EXPECT_TRUE(fs::exists(version_dir / "PlayHarbor.exe"));
  EXPECT_TRUE(fs::exists(version_dir / "PlayHarborEmulator.exe"));
  uint32_t type = 0;
  std::string data;
  EXPECT_EQ(reg::QueryValue(reg::Root::kCurrentUser, "SOFTWARE\\Corvane\\PlayHarbor\\PlayHarborEmulator", "Version",
                            &type, &data),
            reg::kSuccess);
  // The stored value is compared in its encoded form, as QueryValue returns it.
  EXPECT_EQ(data, reg::EncodeString("5.1.0.2"));

  // The store stand-in records how it was started.
  EXPECT_EQ(RunProgram({(version_dir / "PlayHarbor.exe").string(), "--from", "1002"}), 0);
  auto store = ReadJsonLines(root.path() / "standins/PlayHarbor.exe.jsonl");
  ASSERT_EQ(store.size(), 1u);
  // argv[2] is the value that follows --from.
  EXPECT_EQ(store[0]["argv"][2], "1002");
}

TEST(E2ePackages, FaultyPackages) {
  TestSysroot root;
  fs::path out = root.path() / "pkgs";
  auto no_key = BuildPackage(out, {.name = "nokey", .omit_key_file = true});
  ASSERT_TRUE(platform::archive::Extract(no_key.file, out / "x1").ok());
  // Extraction still succeeds without the key file, but Uninstall.exe is not there.
  EXPECT_FALSE(fs::exists(out / "x1/Uninstall.exe"));

  auto truncated = BuildPackage(out, {.name = "cut", .padding_bytes = 1 << 20, .truncate = true});
  // A file cut short inside its 1 MiB padding has to make extraction fail.
  EXPECT_FALSE(platform::archive::Extract(truncated.file, out / "x2").ok());

  auto failing = BuildPackage(out, {.name = "fails", .type = 3, .setup_exit_code = 3});
  ASSERT_TRUE(platform::archive::Extract(failing.file, out / "x3").ok());
  // The setup's exit code 3 comes back through RunProgram unchanged.
  EXPECT_EQ(RunProgram({(out / "x3/Setup.exe").string(), "--install", "1"}), 3);

  auto escaping = BuildPackage(out, {.name = "escape", .escaping_entry = true});
  // The result is ignored; all that counts is that nothing was written one or two levels above the
  // target.
  platform::archive::Extract(escaping.file, out / "a/b/x4");
  EXPECT_FALSE(fs::exists(out / "a/escaped.txt"));
  EXPECT_FALSE(fs::exists(out / "escaped.txt"));

  auto big = BuildPackage(out, {.name = "big", .padding_bytes = 16u << 20});
  // The 16 MiB of padding alone pushes the file past that size.
  EXPECT_GT(big.size, 16u << 20);
}
