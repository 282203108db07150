/*
 * Tests the helpers that open folders and files only when no other user could change or swap them.
 * OpenTrustedFolder walks a path and returns an open descriptor or a problem text, and it can make
 * missing levels. OpenTrustedFileAt opens a name below such a descriptor. RemakeFolderAt replaces
 * an entry below it with an empty private folder. The parameterized cases build a tree under a
 * root-owned 0700 base and match the refusal by substring. Cases that hand files to another uid,
 * or that mount a file system, skip when not run as root.
 */
#include "platform/folder_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/file_system_mount.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using testing_support::TestSysroot;

namespace {

constexpr uid_t kOther = 65534;  // nobody: another user of the machine

// lchown changes a link itself rather than its target, which the planted-link case needs. A failed
// ASSERT returns only from this helper, not from the whole test.
void Chown(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }
void Chmod(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// Both overloads return 0 when the stat call fails.
ino_t Inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}
// stat follows links, so a path through a link gives its target's inode.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct FolderCase {
  const char* name;
  // Prepares <base> and returns the folder to open; `base` is root's, 0700.
  std::function<fs::path(const fs::path& base)> prepare;
  const char* problem;  // part of the refusal, nullptr: trusted
};

// Makes gtest print a failing parameter by its case name instead of its raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class OpenTrustedFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(OpenTrustedFolderTest, RefusesWhatAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  TestSysroot sysroot;
  const fs::path base = sysroot.path() / "base";
  fs::create_directories(base);
  // The base is private to root, so it passes the checks and only what prepare builds under it
  // decides the result.
  Chmod(base, 0700);
  const fs::path folder = GetParam().prepare(base);
  platform::TrustedFolder opened = platform::OpenTrustedFolder(folder);
  if (GetParam().problem == nullptr) {
    ASSERT_TRUE(opened.ok()) << opened.problem;
    // Both the descriptor and its FdPath have to lead to the same folder the path names.
    EXPECT_EQ(Inode(opened.fd.get()), Inode(folder));
    EXPECT_EQ(Inode(opened.FdPath()), Inode(folder));
  } else {
    EXPECT_FALSE(opened.ok());
    EXPECT_NE(opened.problem.find(GetParam().problem), std::string::npos) << opened.problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTrustedFolderTest,
    ::testing::Values(
        FolderCase{"OwnPrivateFolder",
                   [](const fs::path& b) {
                     fs::create_directories(b / "dl");
                     return b / "dl";
                   },
                   nullptr},
        FolderCase{"BelowStickySharedFolder",
                   [](const fs::path& b) {
                     // The shared parent is sticky, so other users cannot rename or remove dl in
                     // it, and dl is accepted.
                     fs::create_directories(b / "shared" / "dl");
                     Chmod(b / "shared", 01777);
                     return b / "shared" / "dl";
                   },
                   nullptr},
        FolderCase{"ThroughOwnLink",
                   [](const fs::path& b) {
                     fs::create_directories(b / "real" / "dl");
                     fs::create_directory_symlink("real", b / "link");
                     return b / "link" / "dl";
                   },
                   nullptr},
        FolderCase{"WritableByOthers",
                   [](const fs::path& b) {
                     fs::create_directories(b / "dl");
                     // Both 0777 and 0770 are refused, because either lets someone besides the
                     // owner add or swap entries.
                     Chmod(b / "dl", 0777);
                     return b / "dl";
                   },
                   "writable by group or others"},
        FolderCase{"WritableByGroup",
                   [](const fs::path& b) {
                     fs::create_directories(b / "dl");
                     Chmod(b / "dl", 0770);
                     return b / "dl";
                   },
                   "writable by group or others"},
        FolderCase{"StickySharedItself",
                   [](const fs::path& b) {
                     fs::create_directories(b / "dl");
                     // The sticky bit keeps entries safe, not the folder's own contents, so a
                     // sticky folder that others can write is still refused.
                     Chmod(b / "dl", 01777);
                     return b / "dl";
                   },
                   "writable by group or others"},
        FolderCase{"OwnedByAnotherUser",
                   [](const fs::path& b) {
                     fs::create_directories(b / "dl");
                     Chown(b / "dl", kOther);
                     return b / "dl";
                   },
                   "owned by uid 65534"},
        FolderCase{"ParentOwnedByAnotherUser",
                   [](const fs::path& b) {
                     fs::create_directories(b / "theirs" / "dl");
                     // An owner other than this user anywhere along the path is refused, not only
                     // at the last level.
                     Chown(b / "theirs", kOther);
                     return b / "theirs" / "dl";
                   },
                   "owned by uid 65534"},
        FolderCase{"ParentSharedWithoutStickyBit",
                   [](const fs::path& b) {
                     fs::create_directories(b / "open" / "dl");
                     // Without the sticky bit, other users could rename dl and put something else
                     // there.
                     Chmod(b / "open", 0777);
                     return b / "open" / "dl";
                   },
                   "writable by group or others"},
        FolderCase{"LinkPlantedInStickyFolder",
                   [](const fs::path& b) {
                     fs::create_directories(b / "shared");
                     fs::create_directories(b / "mine");
                     Chmod(b / "shared", 01777);
                     fs::create_directory_symlink(b / "mine", b / "shared" / "dl");
                     // The link belongs to someone else, and it sits in a folder others may write,
                     // so it is refused even though its target is this user's own.
                     Chown(b / "shared" / "dl", kOther);
                     return b / "shared" / "dl";
                   },
                   "owned by uid 65534 in a folder others may write"},
        FolderCase{"OwnLinkToAnotherUsersFolder",
                   [](const fs::path& b) {
                     fs::create_directories(b / "theirs");
                     Chown(b / "theirs", kOther);
                     // The refusal comes from the target's owner, so a link is followed and what
                     // it points to is checked.
                     fs::create_directory_symlink(b / "theirs", b / "dl");
                     return b / "dl";
                   },
                   "owned by uid 65534"},
        FolderCase{"NotAFolder",
                   [](const fs::path& b) {
                     // The expected texts here are the standard strerror messages for ENOTDIR and
                     // ENOENT.
                     std::ofstream(b / "file") << "x";
                     return b / "file";
                   },
                   "Not a directory"},
        FolderCase{"Missing", [](const fs::path& b) { return b / "missing"; }, "No such file"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// Runs without root: it makes every missing level and needs no other user.
TEST(OpenTrustedFolderTest, MakesMissingFoldersPrivateAtTheEnd) {
  TestSysroot sysroot;
  const fs::path folder = sysroot.path() / "a" / "b" / "dl";
  platform::TrustedFolder opened = platform::OpenTrustedFolder(folder, true);
  ASSERT_TRUE(opened.ok()) << opened.problem;
  EXPECT_EQ(Inode(opened.fd.get()), Inode(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The last level is made with exactly 0700; levels above it only have to be free of group and
  // other write bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((sysroot.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  // A relative path is refused even when creating is allowed.
  EXPECT_FALSE(platform::OpenTrustedFolder("relative/dl", true).ok());
}

// A missing folder below one of the kernel's file systems is refused before
// any level of it is made: a folder made there (a control group, a bpf
// folder) would stay after the refusal. A private bpf file system stands
// in: it takes new folders, and goes with everything in it.
TEST(OpenTrustedFolderTest, NothingIsMadeBelowAKernelFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a bpf file system";
  TestSysroot sysroot;
  const fs::path kernel = sysroot.path() / "bpf";
  // The bpf file system is mounted privately at this folder with mode 0755.
  testing_support::FileSystemMount mount(kernel, "bpf", "mode=0755");
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  // Both a single missing level and several missing levels are refused, and the message names the
  // mount folder, not the requested path.
  for (const fs::path& folder : {kernel / "dl", kernel / "x" / "a" / "b"}) {
    SCOPED_TRACE(folder.string());
    platform::TrustedFolder opened = platform::OpenTrustedFolder(folder, true);
    EXPECT_FALSE(opened.ok());
    EXPECT_NE(opened.problem.find(kernel.string() + " is on the kernel's bpf file system, which holds no files"),
              std::string::npos)
        << opened.problem;
    EXPECT_FALSE(fs::exists(kernel / "dl"));
    EXPECT_FALSE(fs::exists(kernel / "x"));
  }
}

TEST(OpenTrustedFileAtTest, OpensOnlyOwnPlainFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  TestSysroot sysroot;
  const fs::path dir = sysroot.path() / "dl";
  fs::create_directories(dir);
  std::ofstream(dir / "own.7z") << "own";
  std::ofstream(dir / "theirs.7z") << "theirs";
  Chown(dir / "theirs.7z", kOther);
  std::ofstream(dir / "open.7z") << "open";
  Chmod(dir / "open.7z", 0666);
  std::ofstream(dir / "target") << "target";
  // O_NOFOLLOW-style opening fails on the link, and the expected text matches the loop error.
  fs::create_symlink(dir / "target", dir / "link.7z");
  std::ofstream(dir / "twice") << "twice";
  // The hard link gives the file a second name, so its link count is 2.
  fs::create_hard_link(dir / "twice", dir / "twice.7z");
  ::mkfifo((dir / "fifo.7z").c_str(), 0600);
  platform::TrustedFolder folder = platform::OpenTrustedFolder(dir);
  ASSERT_TRUE(folder.ok()) << folder.problem;
  struct Case {
    const char* name;
    const char* problem;
  } cases[] = {{"own.7z", nullptr},
               {"theirs.7z", "owned by uid 65534"},
               {"open.7z", "writable by group or others"},
               {"link.7z", "link"},  // ELOOP: "Too many levels of symbolic links"
               {"twice.7z", "has 2 names"},
               {"fifo.7z", "not a regular file"},
               {"missing.7z", "No such file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::File file;
    std::string problem;
    const bool opened = platform::OpenTrustedFileAt(folder.fd.get(), c.name, &file, &problem);
    if (c.problem == nullptr) {
      ASSERT_TRUE(opened) << problem;
      char byte = 0;
      // The first byte of "own" shows the right file was opened and can be read.
      EXPECT_EQ(file.ReadAt(0, &byte, 1), 1);
      EXPECT_EQ(byte, 'o');
    } else {
      EXPECT_FALSE(opened);
      // On refusal the File is left closed rather than half-opened.
      EXPECT_FALSE(file.IsOpen());
      if (std::string(c.name) != "fifo.7z") {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      }
    }
  }
}

TEST(RemakeFolderAtTest, LeavesAnEmptyPrivateFolderAndNeverFollowsALink) {
  TestSysroot sysroot;
  const fs::path dir = sysroot.path() / "components";
  // main holds old content, linked is a link to another folder, and fresh does not exist yet.
  fs::create_directories(dir / "main" / "old");
  std::ofstream(dir / "main" / "old" / "file") << "old";
  fs::create_directories(sysroot.path() / "elsewhere");
  std::ofstream(sysroot.path() / "elsewhere" / "keep") << "keep";
  // Following this link would empty the elsewhere folder instead of replacing the link.
  fs::create_directory_symlink(sysroot.path() / "elsewhere", dir / "linked");
  platform::TrustedFolder folder = platform::OpenTrustedFolder(dir);
  ASSERT_TRUE(folder.ok()) << folder.problem;
  for (const char* name : {"main", "linked", "fresh"}) {
    SCOPED_TRACE(name);
    std::string problem;
    platform::UniqueFd made = platform::RemakeFolderAt(folder.fd.get(), name, 0700, &problem);
    ASSERT_TRUE(made.valid()) << problem;
    // symlink_status shows a real folder now stands where the link was.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / name)));
    EXPECT_TRUE(fs::is_empty(dir / name));
    // owner_all is exactly the 0700 that was asked for.
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_all);
    EXPECT_EQ(Inode(made.get()), Inode(dir / name));
  }
  // keep survives, so the link was replaced rather than followed.
  EXPECT_TRUE(fs::exists(sysroot.path() / "elsewhere" / "keep"));
}

}  // namespace
