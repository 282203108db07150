#include "platform/line_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Links where the file, its rotated name or a successor would be: nothing
// is ever written through them.
struct LinkedLogCase {
  std::string name;
  // Puts the links in place; `file` is open with a limit of 1000 by then
  // when `after_open`.
  std::function<void(const fs::path& log, const fs::path& outside)> plant;
  bool after_open;
};

void PrintTo(const LinkedLogCase& c, std::ostream* os) { *os << c.name; }

class LineFileLinkTest : public ::testing::TestWithParam<LinkedLogCase> {};

TEST_P(LineFileLinkTest, NothingIsWrittenOutside) {
  const LinkedLogCase& c = GetParam();
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  const fs::path outside = root.path() / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "precious\n";
  platform::LineFile file;
  if (!c.after_open) c.plant(log, outside);
  file.Open(log, std::ios::app);
  file.RotateAt(1000);
  file.WriteWhole(LineOf("first", 100));
  if (c.after_open) c.plant(log, outside);
  for (int i = 0; i < 30; ++i) file.WriteWhole(LineOf(std::to_string(i), 100));
  file.Close();
  EXPECT_EQ(testing_support::ReadFileText(outside), "precious\n");
  EXPECT_LE(SizeOf(log), 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, LineFileLinkTest,
    ::testing::Values(
        LinkedLogCase{"AtTheName", [](const fs::path& log, const fs::path& o) { fs::create_symlink(o, log); }, false},
        LinkedLogCase{"AtTheRotatedName",
                      [](const fs::path& log, const fs::path& o) { fs::create_symlink(o, platform::RotatedPath(log)); },
                      false},
        LinkedLogCase{"SwappedInMidRun",
                      [](const fs::path& log, const fs::path& o) {
                        fs::remove(log);
                        fs::create_symlink(o, log);
                      },
                      true},
        LinkedLogCase{"SwappedInAtTheRotatedNameMidRun",
                      [](const fs::path& log, const fs::path& o) { fs::create_symlink(o, platform::RotatedPath(log)); },
                      true}),
    [](const ::testing::TestParamInfo<LinkedLogCase>& info) { return info.param.name; });

// The folder is held: a link put in place of the folder later does not
// lead the file or its successors elsewhere.
TEST(LineFile, FolderSwappedForALinkKeepsTheFileInTheFolderItOpened) {
  testing_support::TestSysroot root;
  const fs::path folder = root.path() / "logs";
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  platform::LineFile file;
  ASSERT_TRUE(file.Open(folder / "app.log", std::ios::app));
  file.RotateAt(1000);
  file.WriteWhole("before\n");
  fs::rename(folder, root.path() / "moved");
  fs::create_directory_symlink(elsewhere, folder);
  for (int i = 0; i < 30; ++i) file.WriteWhole(LineOf(std::to_string(i), 100));
  file.Close();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(SizeOf(root.path() / "moved" / "app.log.1"), 1000u);
}

// A folder at the rotated name: the rename fails, and the file starts again
// instead of growing past the limit.
TEST(LineFile, RotatedNameThatCannotBeTakenKeepsTheFileWithinItsLimit) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  fs::create_directory(platform::RotatedPath(log));
  platform::LineFile file;
  ASSERT_TRUE(file.Open(log, std::ios::app));
  file.RotateAt(1000);
  for (int i = 0; i < 95; ++i) file.WriteWhole(LineOf(std::to_string(i), 100));
  EXPECT_EQ(SizeOf(log), 500u);
  EXPECT_TRUE(fs::is_directory(platform::RotatedPath(log)));
  const std::vector<std::string> lines = SplitLines(testing_support::ReadFileText(log));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 3), "94 ");
}

// A new file that cannot be opened after the rename (no descriptor left):
// nothing more goes into the rotated file, and the file at the name (made
// with the descriptor the rotated one gave back) keeps its limit too.
TEST(LineFile, FailedReopenWritesNothingUntilAFileCanBeOpened) {
  testing_support::TestSysroot root;
  const fs::path log = root.path() / "app.log";
  platform::LineFile file;
  ASSERT_TRUE(file.Open(log, std::ios::app));
  file.RotateAt(1000);
  for (int i = 0; i < 9; ++i) file.WriteWhole(LineOf("early", 100));
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int i = 0; i < 50; ++i) file.WriteWhole(LineOf("while full", 100));
  for (int fd : taken) ::close(fd);
  EXPECT_LE(SizeOf(platform::RotatedPath(log)), 1000u);
  EXPECT_LE(SizeOf(log), 1000u);
  file.WriteWhole(LineOf("after", 100));
  const std::vector<std::string> lines = SplitLines(testing_support::ReadFileText(log));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back() + "\n", LineOf("after", 100));
}

}  // namespace
