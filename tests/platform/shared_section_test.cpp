#include "platform/shared_section.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine_fault.h"
#include "support/held_lock.h"
#include "support/test_sysroot.h"
#include "support/tmpfs_mount.h"

namespace {

using platform::SharedSection;

// The block as the section gives it, as text of its bytes.
std::string BlockOf(const SharedSection& section, bool* whole = nullptr, std::string* problem = nullptr) {
  std::string block(section.size(), 'x');
  const bool read = section.Read(block.data(), problem);
  if (whole) *whole = read;
  return block;
}

TEST(SharedSectionTest, AttachersShareOneBlockThatStartsZero) {
  testing_support::TestSysroot sysroot;
  auto a = SharedSection::Attach("Program.exe.ZWGuid", 32);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(BlockOf(*a), std::string(32, '\0'));
  ASSERT_TRUE(a->Write(16, "0123456789abcdef", 16));
  auto b = SharedSection::Attach("Program.exe.ZWGuid", 32);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BlockOf(*b), std::string(16, '\0') + "0123456789abcdef");
  auto other = SharedSection::Attach("Program.exe.ZPGuid", 32);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(BlockOf(*other), std::string(32, '\0'));
  // Nothing is written past the block.
  std::string problem;
  EXPECT_FALSE(a->Write(20, "0123456789abcdef", 16, &problem));
  EXPECT_NE(problem.find("has no bytes 20..36"), std::string::npos) << problem;
  EXPECT_EQ(BlockOf(*b), std::string(16, '\0') + "0123456789abcdef");
}

TEST(SharedSectionTest, BlockStartsZeroAgainAfterEveryHolderEnded) {
  testing_support::TestSysroot sysroot;
  {
    auto a = SharedSection::Attach("block", 32);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Write(0, "\1", 1));
  }
  // A holder in another process that is killed lets go as well.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = SharedSection::Attach("block", 32);
    if (!c || BlockOf(*c) != std::string(32, '\0')) ::_exit(1);
    if (!c->Write(0, "\7", 1)) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child saw a block that did not start zero";
  auto again = SharedSection::Attach("block", 32);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(BlockOf(*again), std::string(32, '\0'));
}

// The section's file is open to every user: one cut short under its holders
// reads as a fresh block, where a mapping of it would have ended the process
// with SIGBUS, and the next write makes it whole again.
TEST(SharedSectionTest, FileCutShortUnderItsHoldersReadsAsAFreshBlock) {
  for (off_t cut : {0, 1, 20, 31}) {
    SCOPED_TRACE(cut);
    testing_support::TestSysroot sysroot;
    const std::filesystem::path file = sysroot.path() / "objects/section/Program.exe.ZPGuid";
    auto a = SharedSection::Attach("Program.exe.ZPGuid", 32);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Write(0, "\1", 1));
    ASSERT_TRUE(a->Write(16, "0123456789abcdef", 16));
    ASSERT_EQ(::truncate(file.c_str(), cut), 0);
    bool whole = true;
    std::string problem;
    EXPECT_EQ(BlockOf(*a, &whole, &problem), std::string(32, '\0'));
    EXPECT_FALSE(whole);
    EXPECT_NE(problem.find("the shared section Program.exe.ZPGuid (" + file.string() + ") was cut short (" +
                           std::to_string(cut) + " of 32 bytes)"),
              std::string::npos)
        << problem;
    ASSERT_TRUE(a->Write(16, "fedcba9876543210", 16));
    EXPECT_EQ(std::filesystem::file_size(file), 32u);
    auto b = SharedSection::Attach("Program.exe.ZPGuid", 32);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(BlockOf(*b, &whole).substr(16), "fedcba9876543210");
    EXPECT_TRUE(whole);
  }
}

TEST(SharedSectionTest, SlotLocksExcludeOtherAttachersUntilReleased) {
  testing_support::TestSysroot sysroot;
  auto a = SharedSection::Attach("slots", 8);
  auto b = SharedSection::Attach("slots", 8);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->TryLockSlot(0));
  EXPECT_FALSE(b->TryLockSlot(0));
  EXPECT_TRUE(b->TryLockSlot(1));
  a->UnlockSlot(0);
  EXPECT_TRUE(b->TryLockSlot(0));
  EXPECT_FALSE(a->TryLockSlot(64));
  b.reset();  // detaching drops its locks
  EXPECT_TRUE(a->TryLockSlot(0));
  EXPECT_EQ(SharedSection::Attach("zero", 0), nullptr);
}

}  // namespace

// On a full disk the block cannot be reserved: an error with the file and
// the system's reason at the attach, not at the first write.
TEST(SharedSectionTest, FullDiskIsAnErrorInsteadOfSigbus) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  testing_support::TestSysroot sysroot;
  testing_support::TmpfsMount disk(sysroot.path(), 1 << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  platform::ClearMachineFault();
  testing_support::FillFileSystem(sysroot.path() / "filler");
  std::string error;
  EXPECT_EQ(SharedSection::Attach("Program.exe.ZWGuid", 64 * 1024, &error), nullptr);
  EXPECT_NE(error.find((sysroot.path() / "objects/section/Program.exe.ZWGuid").string()), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be reserved (65536 bytes): No space left on device"), std::string::npos) << error;
  EXPECT_EQ(platform::MachineFault().value_or(""), error);
  // With room again, the same section is had.
  std::filesystem::remove(sysroot.path() / "filler");
  auto section = SharedSection::Attach("Program.exe.ZWGuid", 64 * 1024);
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->Write(64 * 1024 - 1, "\1", 1));
  platform::ClearMachineFault();
}

// The section file is open to every user: a lock that someone keeps on it
// ends the attach at the bound instead of hanging it.
TEST(SharedSectionTest, LockHeldElsewhereFailsAtTheBound) {
  testing_support::TestSysroot sysroot;
  platform::ClearMachineFault();
  testing_support::HeldFileLock holder(sysroot.path() / "objects/section/held", off_t{1} << 40, 1);
  ASSERT_TRUE(holder.held());
  std::string error;
  EXPECT_EQ(SharedSection::Attach("held", 32, &error), nullptr);
  EXPECT_NE(error.find("the shared section held (" + (sysroot.path() / "objects/section/held").string() +
                       ") stays locked by another process"),
            std::string::npos)
      << error;
  EXPECT_TRUE(platform::MachineFault());
  platform::ClearMachineFault();
}

// The section folder gets the checks of the IPC folders: one that another
// user made, or a link to elsewhere, is made anew, and nothing is created
// through it.
TEST(SharedSectionTest, FolderAnotherUserMadeIsMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  struct Case {
    const char* what;
    void (*plant)(const std::filesystem::path& folder, const std::filesystem::path& elsewhere);
  } cases[] = {
      {"folder of another user open to all",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         std::filesystem::create_directories(folder);
         std::ofstream(folder / "planted") << "theirs";
         ::chown(folder.c_str(), 65534, 65534);
         ::chmod(folder.c_str(), 0777);
       }},
      {"link to elsewhere",
       [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directories(folder.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TestSysroot sysroot;
    const std::filesystem::path folder = sysroot.path() / "objects/section";
    const std::filesystem::path elsewhere = sysroot.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    c.plant(folder, elsewhere);
    auto section = SharedSection::Attach("block", 32);
    ASSERT_NE(section, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "planted"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}
