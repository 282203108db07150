#include "foundation/platform_helpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/clipboard.h"
#include "platform/resources.h"
#include "support/test_sysroot.h"

namespace {

// Binary mode keeps the bytes exactly as written. This lets the resource test compare embedded
// zero bytes and the probe test compare line ends.
std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlatformHelpersTest, ProgramPathNameAndVersion) {
  testing_support::TestSysroot sysroot;
  std::string exe = GetExePath();
  EXPECT_EQ(exe, GetCachedExePath());
  EXPECT_EQ(GetExeFileName(), "foundation_tests");
  EXPECT_EQ(GetExeBaseName(), "foundation_tests");  // no dot: the whole name
  // The module folder is the parent of the executable path.
  EXPECT_EQ(GetCurrentModuleDirectory(), std::filesystem::path(exe).parent_path().string());
  EXPECT_EQ(GetFileVersionString(exe), "3.0.100.1");
  sysroot.WriteFile("drives/c/other.exe", "x");
  // A file without version data and a missing file both give an empty string, not an error.
  EXPECT_EQ(GetFileVersionString("C:\\other.exe"), "");
  EXPECT_EQ(GetFileVersionString("C:\\missing.exe"), "");
}

TEST(PlatformHelpersTest, ProgramInsideTheMachineSeesItsWindowsPath) {
  testing_support::TestSysroot sysroot;
  // The probe tool is copied to the host location of a C: path and run from there. It writes its
  // Windows-form path, base name and version, one per line, to the out file.
  auto probe = testing_support::BuildDir() / "tests/tools/machine_id_probe/machine_id_probe";
  auto copy = sysroot.Host("C:\\PH\\PlayHarborInstaller.exe");
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(probe, copy);
  auto out = sysroot.path() / "exe.txt";
  ASSERT_EQ(testing_support::RunProgram({copy.string(), "--out", out.string(), "--exe"}), 0);
  EXPECT_EQ(ReadWhole(out), "C:\\PH\\PlayHarborInstaller.exe\nPlayHarborInstaller\n3.0.100.1\n");
}

TEST(PlatformHelpersTest, GuidTextsAreUpperCaseAndFresh) {
  std::set<std::string> seen;
  // Fifty calls must each give 36 characters, with dashes at 8, 13, 18 and 23 and upper-case hex
  // elsewhere. A set size of 50 at the end proves no value repeated.
  for (int i = 0; i < 50; ++i) {
    std::string g = NewGuidString();
    ASSERT_EQ(g.size(), 36u);
    for (size_t k = 0; k < g.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(g[k], '-');
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(g[k])) || (g[k] >= 'A' && g[k] <= 'F')) << g;
      }
    }
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PlatformHelpersTest, EnsureDirectory) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteFile("drives/c/file.txt", "x");
  // An existing regular file counts as success and is left as a file.
  EXPECT_TRUE(EnsureDirectory("C:\\file.txt"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sysroot.Host("C:\\file.txt")));
  EXPECT_TRUE(EnsureDirectory("C:\\a\\b\\c"));
  EXPECT_TRUE(std::filesystem::is_directory(sysroot.Host("C:\\a\\b\\c")));
  // A path under a regular file cannot be made, so the call fails.
  EXPECT_FALSE(EnsureDirectory("C:\\file.txt\\sub"));
}

// These bytes include zeros, so extraction must write the full length rather than stop at a
// terminator. Entry 102 shares the bytes but has size zero.
const unsigned char kEngine[] = {'7', 'z', 0, 1, 2, 3};
const platform::resources::Resource kTable[] = {
    {"CUSTOM", 103, kEngine, sizeof(kEngine)},
    {"ZIPRES", 102, kEngine, 0},
};

TEST(PlatformHelpersTest, ExtractResourceWritesTheBytesThroughATemporaryFile) {
  testing_support::TestSysroot sysroot;
  platform::resources::ClearForTesting();
  platform::resources::Register(kTable, 2);
  const std::string target = "C:\\Program Files\\Corvane\\PlayHarbor\\7za.dll";
  sysroot.WriteFile("drives/c/Program Files/Corvane/PlayHarbor/7za.dll", "old");
  // The old file content is replaced.
  EXPECT_EQ(ExtractResourceToFile(103, target, "custom"), 0u);
  EXPECT_EQ(ReadWhole(sysroot.Host(target)), std::string(reinterpret_cast<const char*>(kEngine), sizeof(kEngine)));
  std::vector<std::string> names;
  // Only the target is left in the folder, so no temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(sysroot.Host(target).parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"7za.dll"});

  struct Case {
    uint32_t id;
    const char* path;
    const char* type;
    const char* folder;  // created even when nothing is written
  } nothing[] = {
      {999, "C:\\x\\unknown.dll", "CUSTOM", "C:\\x"},
      {102, "C:\\y\\skin.zip", "ZIPRES", "C:\\y"},  // empty resource
      {0, "C:\\z\\a.dll", "CUSTOM", nullptr},
      {103, "", "CUSTOM", nullptr},
      {103, "C:\\w\\a.dll", "", nullptr},
  };
  // Each case returns 0 yet writes no file: an unknown id, an empty resource, id 0, an empty path
  // and an empty type. Where folder is set, the parent folder exists afterwards.
  for (const auto& c : nothing) {
    EXPECT_EQ(ExtractResourceToFile(c.id, c.path, c.type), 0u) << c.path;
    // An empty path has nothing on the host to check.
    if (*c.path) {
      EXPECT_FALSE(std::filesystem::exists(sysroot.Host(c.path))) << c.path;
    }
    if (c.folder) {
      EXPECT_TRUE(std::filesystem::is_directory(sysroot.Host(c.folder))) << c.path;
    }
  }
  // A folder where the file should go: the rename fails with a code.
  std::filesystem::create_directories(sysroot.Host("C:\\busy\\7za.dll"));
  // Only a nonzero code is required here, not a specific value.
  EXPECT_NE(ExtractResourceToFile(103, "C:\\busy\\7za.dll", "CUSTOM"), 0u);
  platform::resources::ClearForTesting();
}

// Names of everything directly in a folder.
std::set<std::string> Entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // The error_code overload keeps a missing folder from throwing; it then yields an empty set.
  // This lets the test snapshot folders that may not exist.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Run as root, a path that maps nowhere must not become a folder or file
// anywhere on the host: each call fails (3 for the extraction) and leaves
// the working folder, the sysroot's drives and the host's root as they were.
TEST(PlatformHelpersTest, UnmappablePathsFailAndCreateNothing) {
  testing_support::TestSysroot sysroot;
  std::filesystem::path big = sysroot.path() / "big";
  std::filesystem::create_directories(big);
  // Maps drive D onto the host folder big, so exactly one letter besides C becomes mappable; Q
  // stays unmapped.
  sysroot.WriteJson("drives.json", {{"D", {{"path", big.string()}}}});
  platform::resources::ClearForTesting();
  platform::resources::Register(kTable, 2);
  const std::filesystem::path work = sysroot.path() / "cwd";
  std::filesystem::create_directories(work);
  const std::filesystem::path previous = std::filesystem::current_path();
  // Relative paths would resolve against the working folder. It is moved to an empty one that must
  // still be empty at the end.
  std::filesystem::current_path(work);
  const auto root_before = Entries("/");
  const auto nonexistent_before = Entries("/nonexistent");  // the old fallback's folder

  // The list covers UNC forms, relative names, a rooted path with no drive, a drive-relative path,
  // an unmapped letter in either case and the long-path prefix.
  const char* paths[] = {
      "\\\\server\\share\\PlayHarbor", "//server/share/PlayHarbor", "\\\\?\\UNC\\server\\share\\x",
      "relative\\PlayHarbor",          "PlayHarbor",                ".\\PlayHarbor",
      "\\PlayHarbor",                  "C:PlayHarbor",              "Q:\\PlayHarbor",
      "q:/PlayHarbor",               "\\\\?\\Q:\\PlayHarbor",
  };
  for (const char* path : paths) {
    EXPECT_FALSE(EnsureDirectory(path)) << path;
    EXPECT_FALSE(EnsureDirectory(std::string(path) + "\\sub")) << path;
    EXPECT_EQ(ExtractResourceToFile(103, std::string(path) + "\\7za.dll", "CUSTOM"), 3u) << path;
    EXPECT_EQ(ExtractResourceToFile(103, path, "CUSTOM"), 3u) << path;
    // A missing resource still refuses the path rather than make its folder.
    EXPECT_EQ(ExtractResourceToFile(999, std::string(path) + "\\x.bin", "CUSTOM"), 3u) << path;
  }
  EXPECT_TRUE(Entries(work).empty());
  // Only the c folder may exist under drives, so no folder was made for an unmapped letter.
  for (const auto& letter : Entries(sysroot.path() / "drives")) EXPECT_EQ(letter, "c");
  EXPECT_EQ(Entries("/"), root_before);
  EXPECT_EQ(Entries("/nonexistent"), nonexistent_before);
  EXPECT_TRUE(Entries(big).empty());

  // Drives the machine has still work: C: and the one drives.json adds.
  EXPECT_TRUE(EnsureDirectory("D:\\Games\\PlayHarbor"));
  EXPECT_TRUE(std::filesystem::is_directory(big / "Games/PlayHarbor"));
  // A lower-case letter with forward slashes still maps to D.
  EXPECT_EQ(ExtractResourceToFile(103, "d:/Games/7za.dll", "CUSTOM"), 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(big / "Games/7za.dll"));
  EXPECT_TRUE(EnsureDirectory("C:\\PlayHarbor"));
  // Every check above is an EXPECT, so the test always reaches this line and restores the working
  // folder.
  std::filesystem::current_path(previous);
  platform::resources::ClearForTesting();
}

TEST(PlatformHelpersTest, ElevationAndWindowsVersionFromFacts) {
  testing_support::TestSysroot sysroot;
  // facts.json decides both answers. Rewriting it mid-test changes the results, so the values are
  // read per call.
  sysroot.WriteJson("facts.json", {{"elevated", false}, {"windows_version", "6.1.7601"}});
  EXPECT_FALSE(IsProcessElevated());
  EXPECT_TRUE(IsWindows7());
  sysroot.WriteJson("facts.json", {{"elevated", true}, {"windows_version", "6.3.9600"}});
  EXPECT_TRUE(IsProcessElevated());
  EXPECT_FALSE(IsWindows7());
  sysroot.WriteJson("facts.json", {{"windows_version", "10.0.19045"}});
  // With no elevated key, only the 10.0 version is given, which is not Windows 7.
  EXPECT_FALSE(IsWindows7());
}

TEST(PlatformHelpersTest, RegistryDurationUnderTheDurationKey) {
  testing_support::TestSysroot sysroot;
  MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\PlayHarborInstaller.exe");
  // An empty name gives an empty key and a value of 0.
  RegistryDuration none("");
  EXPECT_EQ(none.key(), "");
  EXPECT_EQ(none.Get(), 0u);
  RegistryDuration check("opengl_check");
  // The key comes from the program name given to MultiInst, with Duration as its last part. The
  // value name is the one passed to the constructor, read as a 64-bit qword under
  // HKEY_CURRENT_USER.
  EXPECT_EQ(check.key(), "SOFTWARE\\Corvane\\PlayHarbor\\Duration");
  EXPECT_EQ(check.Get(), 0u);
  WriteRegistryQword(HKEY_CURRENT_USER, check.key(), "opengl_check", 1700000000123ull);
  EXPECT_EQ(check.Get(), 1700000000123ull);
}

TEST(PlatformHelpersTest, NoOpServicesOfThisHost) {
  { ScopedPrivilege privilege("SeDebugPrivilege"); }
  SetPrivilege(true, "SeDebugPrivilege");
  EXPECT_FALSE(RemoveGetVtService());
  const SecurityAttributes* attributes = GetNullDaclSecurityAttributes();
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(attributes->length, 24u);
  EXPECT_FALSE(attributes->inherit_handle);
  // Repeated calls return the same object, so the attributes are shared, not built per call.
  EXPECT_EQ(GetNullDaclSecurityAttributes(), attributes);
}

TEST(ClipboardTest, TextGoesToTheMachineFileWithoutDisplay) {
  testing_support::TestSysroot sysroot;
  ::unsetenv("DISPLAY");
  base::clipboard::SetClipboardText("group 715308264");
  EXPECT_EQ(ReadWhole(sysroot.path() / "clipboard.txt"), "group 715308264");
  EXPECT_EQ(platform::clipboard::ReadFallbackText(), "group 715308264");

  // Another program has the clipboard open.
  platform::clipboard::Clipboard other;
  // While this Clipboard is open, SetClipboardText throws ClipboardException carrying the message
  // and code 5. After Close, the same call succeeds.
  ASSERT_EQ(other.Open(), 0u);
  try {
    base::clipboard::SetClipboardText("second");
    FAIL() << "no exception";
  } catch (const base::clipboard::ClipboardException& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    EXPECT_EQ(e.error(), 5u);
  }
  other.Close();
  base::clipboard::SetClipboardText("second");
  EXPECT_EQ(platform::clipboard::ReadFallbackText(), "second");
}

}  // namespace
