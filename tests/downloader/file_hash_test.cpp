/*
 * Checks the file digest functions against fixed expected strings. Each of four kinds is taken
 * both by path and by open TargetFile, and must give the expected lower-case hex text. A missing
 * file or a stream never opened gives CALCULATE_HASH_FAILED. A digest over data spanning several
 * 1024-byte steps must agree with the md5sum program. A set run stop event or user stop event
 * gives CANCELED, and clearing both lets the same call succeed.
 */
#include "downloader/file_hash.h"

#include <gtest/gtest.h>

#include "download_test_util.h"
#include "support/test_sysroot.h"

namespace {

using ranger::Result;

// One row per digest kind. The path and stream functions share a name, so each overload is chosen
// by the function pointer type of its field. The empty and abc fields hold the expected digests of
// an empty file and of the three bytes "abc".
struct HashCase {
  const char* name;
  Result (*by_path)(const std::string&, const ranger::Options*, std::string*);
  Result (*by_stream)(ranger::TargetFile&, const ranger::Options*, std::string*);
  const char* empty;
  const char* abc;
};

const HashCase kCases[] = {
    {"md5", ranger::FileMD5, ranger::FileMD5, "d41d8cd98f00b204e9800998ecf8427e",
     "900150983cd24fb0d6963f7d28e17f72"},
    {"crc32", ranger::FileCRC32, ranger::FileCRC32, "00000000", "352441c2"},
    {"sha1", ranger::FileSHA1, ranger::FileSHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha256", ranger::FileSHA256, ranger::FileSHA256,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
};

TEST(FileHashTest, KnownDigestsInLowerCaseByPathAndStream) {
  testing_support::TestSysroot sysroot;
  download_test::WriteBytes(sysroot.Host("C:\\h\\empty.bin"), "");
  download_test::WriteBytes(sysroot.Host("C:\\h\\abc.bin"), "abc");
  for (const HashCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.by_path("C:\\h\\empty.bin", nullptr, &out), ranger::SUCCESSED);
    EXPECT_EQ(out, c.empty);
    EXPECT_EQ(c.by_path("C:\\h\\abc.bin", nullptr, &out), ranger::SUCCESSED);
    EXPECT_EQ(out, c.abc);
    ranger::TargetFile file("C:\\h\\abc.bin");
    ASSERT_TRUE(file.Open());
    char byte = 0;
    file.Read(2, &byte, 1);  // the stream form starts from offset 0 anyway
    // out is cleared so a match can only come from the stream call, not from the by-path result
    // still held in it.
    out.clear();
    EXPECT_EQ(c.by_stream(file, nullptr, &out), ranger::SUCCESSED);
    EXPECT_EQ(out, c.abc);
  }
}

TEST(FileHashTest, MissingFileOrClosedStreamFails) {
  testing_support::TestSysroot sysroot;
  std::string out;
  EXPECT_EQ(ranger::FileMD5("C:\\missing.bin", nullptr, &out), ranger::CALCULATE_HASH_FAILED);
  ranger::TargetFile closed("C:\\missing.bin");
  EXPECT_EQ(ranger::FileSHA256(closed, nullptr, &out), ranger::CALCULATE_HASH_FAILED);
  // Type 7 is outside the four kinds in the table, and with a stream never opened the generic
  // FileHash also fails with CALCULATE_HASH_FAILED.
  EXPECT_EQ(ranger::FileHash(7, closed, nullptr, &out), ranger::CALCULATE_HASH_FAILED);
}

TEST(FileHashTest, LargeFileMatchesAcrossBlocks) {
  testing_support::TestSysroot sysroot;
  // 1024 * 5 + 17 = 5137 bytes, a size that is not a multiple of 1024.
  std::string data = download_test::Payload(1024 * 5 + 17);
  download_test::WriteBytes(sysroot.Host("C:\\h\\data.bin"), data);
  std::string md5;
  ASSERT_EQ(ranger::FileMD5("C:\\h\\data.bin", nullptr, &md5), ranger::SUCCESSED);
  std::string out;
  // md5sum prints the hex digest first, so only its first 32 characters are compared with the
  // library's result.
  ASSERT_EQ(testing_support::RunProgram({"md5sum", sysroot.Host("C:\\h\\data.bin").string()}, &out), 0);
  EXPECT_EQ(out.substr(0, 32), md5);
}

TEST(FileHashTest, StopEventsCancel) {
  testing_support::TestSysroot sysroot;
  download_test::WriteBytes(sysroot.Host("C:\\h\\data.bin"), download_test::Payload(4096));
  ranger::Options options;  // stop_event starts set: no run is active
  std::string out;
  EXPECT_EQ(ranger::FileSHA1("C:\\h\\data.bin", &options, &out), ranger::CANCELED);
  // With the run's stop event cleared, only the user stop event, constructed already set with
  // true, can cancel the CRC32 run. Once it is reset too, the same call succeeds.
  options.stop_event->Reset();
  ranger::Event user_stop(true);
  options.user_stop_event = &user_stop;
  EXPECT_EQ(ranger::FileCRC32("C:\\h\\data.bin", &options, &out), ranger::CANCELED);
  user_stop.Reset();
  EXPECT_EQ(ranger::FileCRC32("C:\\h\\data.bin", &options, &out), ranger::SUCCESSED);
}

}  // namespace
