/*
 * Tests the INI-style profile read and write functions on files under a test sysroot, where drive
 * paths such as C:\ini map to host folders through Host. Writes keep sections and keys in
 * first-written order with CRLF line ends and match names without regard to case. They refuse
 * paths that map to no existing folder and leave no temporary file, even with eight threads
 * writing at once. A FIFO or link in the file's place is reported and left as it is.
 */
#include "platform/private_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_sysroot.h"

namespace {

using testing_support::TestSysroot;

// Reads the whole file as raw bytes, so CRLF line ends are compared exactly.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PrivateProfileTest, WritesSectionsAndKeysAsCrlfLinesAndReadsThemBack) {
  TestSysroot sysroot;
  std::filesystem::create_directories(sysroot.Host("C:\\ini"));
  const std::string file = "C:\\ini\\a.ini";
  // Before any write the file does not exist yet, so the default comes back.
  EXPECT_EQ(platform::GetPrivateProfileString("s", "k", "dflt", file), "dflt");
  ASSERT_TRUE(platform::WritePrivateProfileString("prog.exe", "logid", "1", file));
  ASSERT_TRUE(platform::WritePrivateProfileString("seq_time", "timestamp", "0", file));
  ASSERT_TRUE(platform::WritePrivateProfileString("prog.exe", "other", "x y", file));
  // A differently cased section and key update the existing line in place and keep the first
  // spelling, as the expected file shows.
  ASSERT_TRUE(platform::WritePrivateProfileString("PROG.EXE", "LOGID", "2", file));
  EXPECT_EQ(ReadAll(sysroot.Host(file)), "[prog.exe]\r\nlogid=2\r\nother=x y\r\n[seq_time]\r\ntimestamp=0\r\n");
  EXPECT_EQ(platform::GetPrivateProfileString("Prog.exe", "LogId", "", file), "2");
  EXPECT_EQ(platform::GetPrivateProfileString("seq_time", "missing", "d", file), "d");
  EXPECT_EQ(platform::GetPrivateProfileString("missing", "logid", "d", file), "d");
}

TEST(PrivateProfileTest, RefusesEmptyOrUnmappablePathsAndMissingFolders) {
  TestSysroot sysroot;
  EXPECT_FALSE(platform::WritePrivateProfileString("s", "k", "v", ""));
  // A relative path has no drive to map, and it is refused just like an empty one.
  EXPECT_FALSE(platform::WritePrivateProfileString("s", "k", "v", "relative.ini"));
  EXPECT_FALSE(platform::WritePrivateProfileString("s", "k", "v", "C:\\no\\such\\folder\\a.ini"));
  // A refused write creates none of the folders on the way.
  EXPECT_FALSE(std::filesystem::exists(sysroot.Host("C:\\no")));
  EXPECT_EQ(platform::GetPrivateProfileString("s", "k", "d", ""), "d");
}

TEST(PrivateProfileTest, ConcurrentWritersKeepEveryKey) {
  TestSysroot sysroot;
  std::filesystem::create_directories(sysroot.Host("C:\\ini"));
  const std::string file = "C:\\ini\\shared.ini";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // Each of the 8 threads writes its own key 10 times. Every key must end at its last value, 9,
    // which a write that dropped another thread's update would break.
    writers.emplace_back([t, &file] {
      for (int i = 0; i < 10; ++i) {
        platform::WritePrivateProfileString("s", "k" + std::to_string(t), std::to_string(i), file);
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(platform::GetPrivateProfileString("s", "k" + std::to_string(t), "", file), "9");
  for (const auto& entry : std::filesystem::directory_iterator(sysroot.Host("C:\\ini"))) {
    EXPECT_EQ(entry.path().filename(), "shared.ini");  // no temporary file left
  }
}

// A FIFO or a link in the file's place is a damaged file: reads give the
// fallback at once with the reason, writes leave it as it is.
TEST(PrivateProfileTest, FileThatIsNoRegularFileGivesTheFallbackAndIsLeftAlone) {
  TestSysroot sysroot;
  std::filesystem::create_directories(sysroot.Host("C:\\ini"));
  const std::string file = "C:\\ini\\a.ini";
  const std::filesystem::path host = sysroot.Host(file);
  const std::filesystem::path outside = sysroot.path() / "outside.ini";
  std::ofstream(outside, std::ios::binary) << "[s]\r\nk=theirs\r\n";
  struct Case {
    bool fifo;
    std::string reason;
  };
  for (const Case& c : {Case{true, "a FIFO, not a regular file"}, Case{false, "a link, which is not followed"}}) {
    std::filesystem::remove(host);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(outside, host);
    }
    std::string problem;
    EXPECT_EQ(platform::GetPrivateProfileString("s", "k", "dflt", file, &problem), "dflt");
    // The reason is the host path, then ": ", then what the entry is.
    EXPECT_EQ(problem, host.string() + ": " + c.reason);
    problem.clear();
    EXPECT_FALSE(platform::WritePrivateProfileStrings({{"s", {{"k", "ours"}}}}, file, &problem));
    EXPECT_EQ(problem, host.string() + ": " + c.reason);
    // symlink_status does not follow a link, so it shows that the entry itself is still the FIFO
    // or the link.
    const auto status = std::filesystem::symlink_status(host).type();
    EXPECT_EQ(status, c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
  }
  // The link's target keeps its own content, so the write did not go through the link.
  EXPECT_EQ(ReadAll(outside), "[s]\r\nk=theirs\r\n");
  for (const auto& entry : std::filesystem::directory_iterator(host.parent_path())) {
    EXPECT_EQ(entry.path(), host);  // no temporary file left
  }
}

}  // namespace
