/*
 * Tests NamedMutex, which keeps Windows-style mutex names as files under <sysroot>/objects/mutex,
 * in a global or local folder by the name's prefix; a name exists while a lock of an open file
 * description, as /proc/locks lists it, is held on its file. MutexProcess forks a child that waits
 * for a start byte, calls CreateOrOpen, reports one letter back and keeps its handle until its end
 * pipe reaches end of file, so a test can order creating, opening and ending across processes. The
 * tests cover existence within one process and across several, the namespaces, escaping in file
 * names, names that cannot be opened, release when a holder is killed, openers keeping a name
 * alive, a race among eight creators, a lock held by someone else, and unsafe folders made anew.
 */
#include "platform/named_mutex.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/held_lock.h"
#include "support/test_sysroot.h"

namespace {

using platform::NamedMutex;

// A child process that creates or opens a named mutex (CreateOrOpen) when
// told to start, keeps its handle and ends when told to.
class MutexProcess {
 public:
  // If any pipe cannot be made, no child is forked and pid_ stays -1, so End does nothing and
  // Start reports the child as gone.
  explicit MutexProcess(const std::string& name) {
    if (::pipe(start_) != 0 || ::pipe(result_) != 0 || ::pipe(end_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the parent's (its other children's pipes, its lock
      // descriptors) may live on in this child.
      for (int fd = 3; fd < 1024; ++fd) {
        // Closing the copies of other children's pipes matters: a leftover write end of another
        // child's end pipe would keep that child from ever seeing end of file, and so from ever
        // ending.
        if (fd != start_[0] && fd != result_[1] && fd != end_[0]) ::close(fd);
      }
      char c = 0;
      if (::read(start_[0], &c, 1) != 1) ::_exit(2);
      bool exists = false;
      auto m = NamedMutex::CreateOrOpen(name, &exists);
      // 'x' when no handle came back, 'o' when the name already existed, 'c' when this child
      // created it.
      c = !m ? 'x' : exists ? 'o' : 'c';
      if (::write(result_[1], &c, 1) != 1) ::_exit(2);
      ::close(end_[1]);
      // End of file arrives only once every write end is closed: the parent's in End and the
      // child's own, closed just above.
      while (::read(end_[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(start_[0]);
    ::close(result_[1]);
    ::close(end_[0]);
  }
  // Ending on destruction means a test's children are reaped, and their handles gone, when it
  // leaves scope.
  ~MutexProcess() { End(); }

  void Start() {
    char c = 's';
    if (::write(start_[1], &c, 1) != 1) ADD_FAILURE() << "child gone";
  }
  // 'c' created (owner), 'o' opened an existing one, 'x' failed.
  char Result() {
    char c = 0;
    // '?' when the child closed its pipe without answering, e.g. after exiting early.
    if (::read(result_[0], &c, 1) != 1) return '?';
    return c;
  }
  char Open() {
    Start();
    return Result();
  }
  // Closing the start pipe lets a child that never got its start byte fail its read and exit;
  // closing the end pipe releases a started one, and waitpid waits until its handle is gone.
  void End() {
    if (pid_ <= 0) return;
    ::close(start_[1]);
    ::close(end_[1]);
    ::close(result_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Cleared so the destructor after an explicit End does nothing.
    pid_ = -1;
  }

 private:
  int start_[2] = {-1, -1};
  int result_[2] = {-1, -1};
  int end_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(NamedMutexTest, SecondCreateInSameProcessReportsExistingUntilReleased) {
  testing_support::TestSysroot sysroot;
  bool exists = true;
  auto first = NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));

  // A second create fails even within the one process that holds the name, and reports that it
  // exists.
  auto second = NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(exists);

  // Releasing the only handle frees the name at once.
  first.reset();
  EXPECT_FALSE(NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));
  auto third = NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  EXPECT_NE(third, nullptr);
  EXPECT_FALSE(exists);
}

TEST(NamedMutexTest, ExistenceProbeTakesNothing) {
  testing_support::TestSysroot sysroot;
  // Probing twice and then creating shows that a probe leaves nothing held behind.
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
  // '/' becomes %2F, '\' %5C and '%' %25; escaping '%' too keeps a name that already spells "%2F"
  // from sharing a file with one that holds '/'.
  auto m = NamedMutex::Create("Global\\a/b\\c%d", &exists);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(std::filesystem::exists(sysroot.path() / "objects/mutex/global/a%2Fb%5Cc%25d"));
  // ".." gets a file of its own rather than meaning the parent folder, and "." is not taken to be
  // the same name.
  auto dots = NamedMutex::Create("..", &exists);
  ASSERT_NE(dots, nullptr);
  EXPECT_TRUE(NamedMutex::Exists(".."));
  EXPECT_FALSE(NamedMutex::Exists("."));
}

TEST(NamedMutexTest, NameThatCannotBeOpenedIsUnknown) {
  testing_support::TestSysroot sysroot;
  // A folder where the lock file should be cannot be opened as a file, so Probe answers kUnknown,
  // Exists treats that as absent and Create fails without reporting that it exists.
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
  // The parent waits on this pipe, so it checks only after the child holds the name.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool exists = false;
    auto m = NamedMutex::Create("Global\\is_installing", &exists);
    char c = m ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    // The child holds the mutex until killed; pause is repeated because it returns after any
    // caught signal.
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
  // /proc/locks gives each lock's file as device:inode followed by a space, so ":<inode> " on an
  // OFDLCK line is a lock on this very file.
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

// As on Windows, the name lives while any process has it open: the creator
// ending does not free it while an opener still holds its handle.
TEST(NamedMutexTest, OpenedMutexOutlivesItsCreator) {
  testing_support::TestSysroot sysroot;
  const std::string name = "TTallyClient_AAAABBBBCCCCDDDD";
  MutexProcess creator(name), opener(name);
  ASSERT_EQ(creator.Open(), 'c');
  ASSERT_EQ(opener.Open(), 'o');
  // With its creator gone, only the opener's handle keeps the name alive.
  creator.End();

  EXPECT_TRUE(NamedMutex::Exists(name));
  bool exists = false;
  EXPECT_EQ(NamedMutex::Create(name, &exists), nullptr);
  EXPECT_TRUE(exists);

  opener.End();
  EXPECT_FALSE(NamedMutex::Exists(name));
  auto mine = NamedMutex::Create(name, &exists);
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(exists);
  // Once the name has been free, the process that creates it again becomes its owner.
  EXPECT_TRUE(mine->owned());
}

TEST(NamedMutexTest, ThirdProcessFindsTheMutexAfterTheCreatorEnded) {
  testing_support::TestSysroot sysroot;
  const std::string name = "Global\\TTallyClient_AAAABBBBCCCCDDDD";
  MutexProcess first(name), second(name), third(name);
  ASSERT_EQ(first.Open(), 'c');
  ASSERT_EQ(second.Open(), 'o');
  first.End();
  EXPECT_EQ(third.Open(), 'o');
  second.End();
  // The third child opened the name after the creator had ended, and its handle alone keeps it.
  EXPECT_TRUE(NamedMutex::Exists(name));  // the third still has it open
  third.End();
  EXPECT_FALSE(NamedMutex::Exists(name));
}

TEST(NamedMutexTest, OpenerInTheSameProcessKeepsTheNameButDoesNotOwnIt) {
  testing_support::TestSysroot sysroot;
  bool exists = true;
  // CreateOrOpen returns a handle whether it creates or opens; owned() tells the creator from the
  // opener.
  auto owner = NamedMutex::CreateOrOpen("same_process", &exists);
  ASSERT_NE(owner, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(owner->owned());
  auto opener = NamedMutex::CreateOrOpen("same_process", &exists);
  ASSERT_NE(opener, nullptr);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(opener->owned());

  // Dropping the owner while an opener in the same process keeps its handle leaves the name taken.
  owner.reset();
  EXPECT_TRUE(NamedMutex::Exists("same_process"));
  EXPECT_EQ(NamedMutex::Create("same_process", &exists), nullptr);
  EXPECT_TRUE(exists);
  opener.reset();
  EXPECT_FALSE(NamedMutex::Exists("same_process"));
}

// Processes that create the same name at one moment: exactly one of them
// becomes the creator, every other one opens it.
TEST(NamedMutexTest, OnlyOneOfManySimultaneousCreatorsOwnsTheName) {
  testing_support::TestSysroot sysroot;
  std::vector<std::unique_ptr<MutexProcess>> processes;
  // All eight children are forked before any is started, so the start bytes release them close
  // together on the same name.
  for (int i = 0; i < 8; ++i) processes.push_back(std::make_unique<MutexProcess>("race"));
  for (auto& p : processes) p->Start();
  std::string results;
  for (auto& p : processes) results += p->Result();
  // The children answer in no fixed order, so sorting turns one 'c' and seven 'o' into "cooooooo".
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, "cooooooo");
}

}  // namespace

// The lock files are open to every user: a lock that someone keeps on the
// open byte ends an open at the bound, with its reason, instead of hanging
// it; a create that does not wait still answers "exists".
TEST(NamedMutexTest, OpenByteHeldElsewhereFailsAtTheBound) {
  testing_support::TestSysroot sysroot;
  testing_support::HeldFileLock holder(sysroot.path() / "objects/mutex/local/held", 1, 1);
  ASSERT_TRUE(holder.held());
  bool exists = true;
  std::string error;
  // CreateOrOpen gives up with a reason rather than waiting forever, and does not claim the name
  // exists.
  EXPECT_EQ(NamedMutex::CreateOrOpen("held", &exists, &error), nullptr);
  EXPECT_FALSE(exists);
  EXPECT_NE(error.find("the named mutex held stays locked by another process"), std::string::npos) << error;
  // Create, which does not wait, answers only that the name exists.
  EXPECT_EQ(NamedMutex::Create("held", &exists), nullptr);
  EXPECT_TRUE(exists);
}

// The mutex folders get the checks of the IPC folders: one that another
// user made, one open to all, or a link to elsewhere is made anew, and
// nothing is created through it.
TEST(NamedMutexTest, FoldersAnotherUserMadeAreMadeAnew) {
  // Giving a folder to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  struct Case {
    const char* what;
    const char* level;  // below <sysroot>/objects
    void (*plant)(const std::filesystem::path& folder, const std::filesystem::path& elsewhere);
  } cases[] = {
      {"mutex folder of another user", "mutex",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         std::filesystem::create_directories(folder / "global");
         std::ofstream(folder / "global" / "m") << "theirs";
         ::chown(folder.c_str(), 65534, 65534);
       }},
      {"namespace folder open to all", "mutex/global",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         std::filesystem::create_directories(folder);
         std::ofstream(folder / "m") << "theirs";
         ::chmod(folder.c_str(), 0777);
       }},
      {"namespace folder is a link", "mutex/global",
       [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directories(folder.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TestSysroot sysroot;
    const std::filesystem::path elsewhere = sysroot.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    c.plant(sysroot.path() / "objects" / c.level, elsewhere);
    bool exists = true;
    // Create must still succeed once the unsafe folder has been made anew.
    auto m = NamedMutex::Create("Global\\m", &exists);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(exists);
    for (const char* level : {"objects/mutex", "objects/mutex/global"}) {
      struct stat st {};
      // lstat, so a link at either level is seen as a link and not as the folder it leads to.
      ASSERT_EQ(::lstat((sysroot.path() / level).c_str(), &st), 0) << level;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
      // As the test runs as root, uid 0 means this process made the folder; mode & 022 being 0
      // means neither group nor others may write to it.
      EXPECT_EQ(st.st_uid, 0u) << level;
      EXPECT_EQ(st.st_mode & 022, 0u) << level;
    }
    // The planted "theirs" file did not survive: the new lock file is empty.
    EXPECT_EQ(std::filesystem::file_size(sysroot.path() / "objects/mutex/global/m"), 0u);
    // Nothing was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}
