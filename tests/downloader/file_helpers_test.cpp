/*
 * Checks the path helpers. IsValidPath returns full paths with backslashes and with "." and ".."
 * removed. It rejects empty and relative paths, paths ending in a separator, and names holding
 * ":", "?" or a quote. The file tests cover the parent and case helpers, and how
 * CreateFixedSizeFile creates missing folders and sets a file's exact size.
 */
#include "downloader/file_helpers.h"

#include <gtest/gtest.h>

#include "download_test_util.h"
#include "support/test_sysroot.h"

namespace {

TEST(FileHelpersTest, IsValidPath) {
  testing_support::TestSysroot sysroot;
  struct Case {
    const char* path;
    bool valid;
    const char* full;
  } cases[] = {
      {"C:/Downloads/pkg.7z", true, "C:\\Downloads\\pkg.7z"},
      {"C:\\Downloads\\.\\x\\..\\pkg.7z", true, "C:\\Downloads\\pkg.7z"},
      {"C:\\Downloads\\", false, ""},
      {"C:\\Downloads\\a:b", false, ""},
      {"C:\\Downloads\\what?.7z", false, ""},
      {"C:\\Downloads\\q\"", false, ""},
      {"pkg.7z", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string full;
    EXPECT_EQ(ranger::IsValidPath(c.path, &full), c.valid);
    // full is compared only for accepted paths; for rejected ones the test makes no claim about
    // it.
    if (c.valid) { EXPECT_EQ(full, c.full); }
  }
}

TEST(FileHelpersTest, ParentDirectoryAndCase) {
  EXPECT_EQ(ranger::ParentDirectory("C:\\a\\b.bin"), "C:\\a");
  EXPECT_EQ(ranger::ParentDirectory("b.bin"), "");
  // Only ASCII letters are lowered; the two UTF-8 bytes at the end come back unchanged.
  EXPECT_EQ(ranger::ToLower("AbC-Z\xc3\x84"), "abc-z\xc3\x84");
  EXPECT_TRUE(ranger::EqualsNoCase("D41D8CD9", "d41d8cd9"));
  EXPECT_FALSE(ranger::EqualsNoCase("abc", "abcd"));
}

TEST(FileHelpersTest, CreateFixedSizeFileMakesFoldersAndCutsOrExtends) {
  testing_support::TestSysroot sysroot;
  auto host = sysroot.Host("C:\\deep\\tree\\f.bin");
  ASSERT_TRUE(ranger::CreateFixedSizeFile("C:\\deep\\tree\\f.bin", 1000));
  EXPECT_EQ(std::filesystem::file_size(host), 1000u);
  download_test::WriteBytes(host, std::string(5000, 'x'));
  ASSERT_TRUE(ranger::CreateFixedSizeFile("C:\\deep\\tree\\f.bin", 10));
  // Cutting the 5000-byte file to 10 keeps its first ten bytes rather than zeroing them.
  EXPECT_TRUE(download_test::ReadBytes(host) == std::string(10, 'x'));
  ASSERT_TRUE(ranger::CreateFixedSizeFile("C:\\deep\\tree\\f.bin", 0));
  EXPECT_EQ(std::filesystem::file_size(host), 0u);
  std::filesystem::create_directories(sysroot.Host("C:\\dir.bin"));
  // A folder already at the path makes the call fail instead of replacing the folder.
  EXPECT_FALSE(ranger::CreateFixedSizeFile("C:\\dir.bin", 10));
}

}  // namespace
