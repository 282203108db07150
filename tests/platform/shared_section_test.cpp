#include "platform/shared_section.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/test_sysroot.h"

namespace {

using platform::SharedSection;

TEST(SharedSectionTest, AttachersShareOneBlockThatStartsZero) {
  testing_support::TestSysroot sysroot;
  auto a = SharedSection::Attach("Program.exe.ZWGuid", 32);
  ASSERT_NE(a, nullptr);
  auto* bytes = static_cast<unsigned char*>(a->data());
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0);
  std::memcpy(bytes + 16, "0123456789abcdef", 16);
  auto b = SharedSection::Attach("Program.exe.ZWGuid", 32);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(static_cast<char*>(b->data()) + 16, "0123456789abcdef", 16), 0);
  auto other = SharedSection::Attach("Program.exe.ZPGuid", 32);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(other->data())[16], 0);
}

TEST(SharedSectionTest, BlockStartsZeroAgainAfterEveryHolderEnded) {
  testing_support::TestSysroot sysroot;
  {
    auto a = SharedSection::Attach("block", 32);
    ASSERT_NE(a, nullptr);
    static_cast<unsigned char*>(a->data())[0] = 1;
  }
  // A holder in another process that is killed lets go as well.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = SharedSection::Attach("block", 32);
    if (!c || static_cast<unsigned char*>(c->data())[0] != 0) ::_exit(1);
    static_cast<unsigned char*>(c->data())[0] = 7;
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child saw a block that did not start zero";
  auto again = SharedSection::Attach("block", 32);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(again->data())[0], 0);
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
