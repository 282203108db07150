/*
 * Tests the handling of Windows path text and the mapping of Windows paths to host paths. The text
 * tests need no files. The host tests make a TestSysroot, under whose drives folder each drive
 * letter becomes a lowercase folder, unless drives.json points the letter somewhere else.
 */
#include "platform/winpath.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_sysroot.h"

namespace wp = platform::winpath;
using testing_support::TestSysroot;

TEST(WinPathText, NormalizeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Program Files\\Corvane", "C:\\Program Files\\Corvane"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"\\\\?\\D:\\data\\f.7z", "D:\\data\\f.7z"},
      {"/opt//x/../y", "/opt/y"},
      {"rel/dir", "rel\\dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::Normalize(c.in), c.out) << c.in;
}

TEST(WinPathText, JoinParentNameExtension) {
  EXPECT_EQ(wp::Join("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(wp::Join("C:\\a", "\\b"), "C:\\a\\b");
  EXPECT_EQ(wp::Join("", "b"), "b");
  EXPECT_EQ(wp::Parent("C:\\a\\b.exe"), "C:\\a");
  // The parent of a top-level entry is the bare drive, without its backslash.
  EXPECT_EQ(wp::Parent("C:\\a"), "C:");
  EXPECT_EQ(wp::FileName("C:\\a\\b.exe"), "b.exe");
  EXPECT_EQ(wp::FileName("C:/a/b.exe"), "b.exe");
  EXPECT_EQ(wp::Extension("C:\\a.d\\b.tar.7z"), ".7z");
  EXPECT_EQ(wp::Extension("C:\\a.d\\noext"), "");
  EXPECT_TRUE(wp::IsAbsolute("c:\\x"));
  EXPECT_TRUE(wp::IsAbsolute("/usr"));
  EXPECT_FALSE(wp::IsAbsolute("x\\y"));
  // A UNC path does not count as absolute here.
  EXPECT_FALSE(wp::IsAbsolute("\\\\server\\share"));
}

TEST(WinPathHost, MapsDrivesIntoSysroot) {
  TestSysroot root;
  auto host = wp::ToHost("C:\\Program Files\\Corvane\\PlayHarbor");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, root.path() / "drives/c/Program Files/Corvane/PlayHarbor");
  EXPECT_EQ(*wp::ToHost("c:/x/../../y"), root.path() / "drives/c/y");  // clamped at the drive root
  EXPECT_EQ(*wp::ToHost("\\\\?\\C:\\z"), root.path() / "drives/c/z");
  EXPECT_EQ(*wp::ToHost("/usr/bin/7zz"), "/usr/bin/7zz");
  EXPECT_FALSE(wp::ToHost("\\\\server\\share\\x"));
  EXPECT_FALSE(wp::ToHost("relative\\x"));
  EXPECT_FALSE(wp::ToHost("//server/share"));
  EXPECT_FALSE(wp::ToHost("Q:\\x"));  // no such drive on this machine
  EXPECT_FALSE(wp::ToHost("C:x"));     // drive-relative
  // ToHostOrInvalid gives kUnmappedHostPath wherever ToHost gives nothing.
  EXPECT_EQ(wp::ToHostOrInvalid("Q:\\x"), wp::kUnmappedHostPath);
  // Case inside the path is kept; only the drive letter's folder is lowercase.
  EXPECT_EQ(*wp::ToHost("C:\\MiXeD\\Case"), root.path() / "drives/c/MiXeD/Case");
}

TEST(WinPathHost, DrivesJsonGivesFolders) {
  TestSysroot root;
  std::filesystem::path big = root.path() / "big";
  std::filesystem::create_directories(big);
  // D has a path and maps under it. The lowercase key e has an empty object, so E: keeps the
  // default drives/e folder, and that folder exists after the lookup.
  root.WriteJson("drives.json", {{"D", {{"path", big.string()}}}, {"e", nlohmann::json::object()}});
  EXPECT_EQ(*wp::ToHost("D:\\games"), big / "games");
  EXPECT_EQ(*wp::ToHost("E:\\x"), root.path() / "drives/e/x");
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "drives/e"));
}
