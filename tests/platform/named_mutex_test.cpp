#include "platform/named_mutex.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_sysroot.h"

namespace {

using platform::NamedMutex;

TEST(NamedMutexTest, SecondCreateInSameProcessReportsExistingUntilReleased) {
  testing_support::TestSysroot sysroot;
  bool exists = true;
  auto first = NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));

  auto second = NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(exists);

  first.reset();
  EXPECT_FALSE(NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));
  auto third = NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  EXPECT_NE(third, nullptr);
  EXPECT_FALSE(exists);
}

TEST(NamedMutexTest, ExistenceProbeTakesNothing) {
  testing_support::TestSysroot sysroot;
  EXPECT_FALSE(NamedMutex::Exists("probe"));
  EXPECT_FALSE(NamedMutex::Exists("probe"));
  bool exists = true;
  auto held = NamedMutex::Create("probe", &exists);
  EXPECT_NE(held, nullptr);
  EXPECT_FALSE(exists);
}

TEST(NamedMutexTest, GlobalAndLocalNamespacesAreSeparate) {
  testing_support::TestSysroot sysroot;
  bool exists = false;
  auto global = NamedMutex::Create("Global\\same", &exists);
  ASSERT_NE(global, nullptr);
  EXPECT_FALSE(NamedMutex::Exists("same"));
  auto local = NamedMutex::Create("same", &exists);
  ASSERT_NE(local, nullptr);
  // "Local\" is the default namespace spelled out.
  EXPECT_TRUE(NamedMutex::Exists("Local\\same"));
  EXPECT_TRUE(std::filesystem::exists(sysroot.path() / "objects/mutex/global/same"));
  EXPECT_TRUE(std::filesystem::exists(sysroot.path() / "objects/mutex/local/same"));
}

TEST(NamedMutexTest, SeparatorsAndPercentAreEscapedInTheFileName) {
  testing_support::TestSysroot sysroot;
  bool exists = false;
  auto m = NamedMutex::Create("Global\\a/b\\c%d", &exists);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(std::filesystem::exists(sysroot.path() / "objects/mutex/global/a%2Fb%5Cc%25d"));
  auto dots = NamedMutex::Create("..", &exists);
  ASSERT_NE(dots, nullptr);
  EXPECT_TRUE(NamedMutex::Exists(".."));
  EXPECT_FALSE(NamedMutex::Exists("."));
}

TEST(NamedMutexTest, NameThatCannotBeOpenedIsUnknown) {
  testing_support::TestSysroot sysroot;
  std::filesystem::create_directories(sysroot.path() / "objects/mutex/global/odd");
  EXPECT_EQ(NamedMutex::Probe("Global\\odd"), NamedMutex::Presence::kUnknown);
  EXPECT_FALSE(NamedMutex::Exists("Global\\odd"));
  EXPECT_EQ(NamedMutex::Probe("Global\\free"), NamedMutex::Presence::kFree);
  bool exists = true;
  EXPECT_EQ(NamedMutex::Create("Global\\odd", &exists), nullptr);
  EXPECT_FALSE(exists);
}

// A holder killed with SIGKILL frees the name at once; while it holds it the
// kernel lists the lock.
TEST(NamedMutexTest, HolderKilledFreesTheNameAtOnce) {
  testing_support::TestSysroot sysroot;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool exists = false;
    auto m = NamedMutex::Create("Global\\is_installing", &exists);
    char c = m ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_TRUE(NamedMutex::Exists("Global\\is_installing"));
  bool exists = false;
  EXPECT_EQ(NamedMutex::Create("Global\\is_installing", &exists), nullptr);
  EXPECT_TRUE(exists);

  struct stat st {};
  ASSERT_EQ(::stat((sysroot.path() / "objects/mutex/global/is_installing").c_str(), &st), 0);
  std::ifstream locks("/proc/locks");
  std::stringstream text;
  text << locks.rdbuf();
  std::string inode_suffix = ":" + std::to_string(st.st_ino) + " ";
  bool listed = false;
  std::string line;
  while (std::getline(text, line)) {
    if (line.find("OFDLCK") != std::string::npos && line.find(inode_suffix) != std::string::npos) listed = true;
  }
  EXPECT_TRUE(listed) << text.str();

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(NamedMutex::Exists("Global\\is_installing"));
  auto mine = NamedMutex::Create("Global\\is_installing", &exists);
  EXPECT_NE(mine, nullptr);
  EXPECT_FALSE(exists);
}

}  // namespace
