#include "platform/line_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

uint64_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A line of exactly `size` bytes with its end.
std::string LineOf(const std::string& head, size_t size) {
  std::string line = head + " ";
  line.resize(size - 1, 'x');
  return line + "\n";
}

TEST(LineFile, RotatesToDotOneBeforeTheLimitIsPassed) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  platform::LineFile file;
  ASSERT_TRUE(file.Open(log, std::ios::app));
  file.RotateAt(1000);
  // 25 lines of 100 bytes: 10 fill the first file, 10 the second, the rest
  // are in the third, the first being gone.
  for (int i = 0; i < 25; ++i) file.WriteWhole(LineOf(std::to_string(i), 100));
  const fs::path rotated = platform::RotatedPath(log);
  EXPECT_EQ(rotated.filename(), "app.log.1");
  EXPECT_EQ(SizeOf(log), 500u);
  EXPECT_EQ(SizeOf(rotated), 1000u);
  std::vector<std::string> lines = SplitLines(testing_support::ReadFileText(rotated) + testing_support::ReadFileText(log));
  ASSERT_EQ(lines.size(), 15u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), std::to_string(i + 10));
  EXPECT_FALSE(fs::exists(root.path() / "app.log.2"));
}

TEST(LineFile, OversizedFileFromEarlierIsRotatedAtTheFirstWriteAndALongLineStillLands) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  std::ofstream(log, std::ios::binary) << std::string(5000, 'e') << "\n";
  platform::LineFile file;
  ASSERT_TRUE(file.Open(log, std::ios::app));
  file.RotateAt(1000);
  file.WriteWhole(LineOf("new", 50));
  EXPECT_EQ(SizeOf(platform::RotatedPath(log)), 5001u);
  EXPECT_EQ(SizeOf(log), 50u);
  // A line longer than the limit is written whole into a file of its own.
  file.WriteWhole(LineOf("long", 3000));
  file.WriteWhole(LineOf("after", 50));
  EXPECT_EQ(SizeOf(platform::RotatedPath(log)), 3000u);
  EXPECT_EQ(SizeOf(log), 50u);
}

TEST(LineFile, WithoutALimitTheFileOnlyGrows) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  platform::LineFile file;
  ASSERT_TRUE(file.Open(log, std::ios::app));
  for (int i = 0; i < 50; ++i) file.WriteWhole(LineOf("n", 100));
  EXPECT_EQ(SizeOf(log), 5000u);
  EXPECT_FALSE(fs::exists(platform::RotatedPath(log)));
}

TEST(LineFile, FileRemovedWhileOpenIsMadeAgainByTheNextWrite) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  platform::LineFile file;
  ASSERT_TRUE(file.Open(log, std::ios::app));
  file.RotateAt(1u << 20);
  file.WriteWhole("before\n");
  fs::remove(log);
  file.WriteWhole("after\n");
  EXPECT_EQ(testing_support::ReadFileText(log), "after\n");
}

// Processes that share the file rotate it between them: no line is lost
// or cut, and each process's lines keep their order across the two files.
TEST(LineFile, ProcessesSharingTheFileRotateItOnce) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "shared.log";
  constexpr int kProcesses = 4;
  constexpr int kLines = 400;
  constexpr size_t kLineBytes = 100;
  // The four write 160,000 bytes: one rotation at 100,000 keeps them all.
  constexpr uint64_t kLimit = 100000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::LineFile file;
      if (!file.Open(log, std::ios::app)) ::_exit(3);
      file.RotateAt(kLimit);
      for (int i = 0; i < kLines; ++i) file.WriteWhole(LineOf(std::to_string(p) + " " + std::to_string(i), kLineBytes));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const fs::path rotated = platform::RotatedPath(log);
  // A process that looked just before another rotated adds its line to the
  // old file.
  EXPECT_LE(SizeOf(rotated), kLimit + kProcesses * kLineBytes);
  EXPECT_LE(SizeOf(log), kLimit);
  std::map<int, int> next;
  for (const std::string& line : SplitLines(testing_support::ReadFileText(rotated) + testing_support::ReadFileText(log))) {
    ASSERT_EQ(line.size(), kLineBytes - 1) << line.substr(0, 40);
    int p = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &p, &i), 2);
    EXPECT_EQ(i, next[p]) << "process " << p;
    next[p] = i + 1;
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kProcesses));
  for (const auto& [p, n] : next) EXPECT_EQ(n, kLines) << p;
}

}  // namespace
