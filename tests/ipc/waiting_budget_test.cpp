// The receiver's waiting room: senders share most of it first come, and
// each has a share of its own that the others' floods cannot take; what is
// given back is free again.
#include "ipc/waiting_budget.h"

#include <gtest/gtest.h>

namespace {

// Takes packets of `bytes` from `sender` until one is refused; how many.
size_t FillFrom(ipc::WaitingBudget& budget, pid_t sender, size_t bytes) {
  size_t taken = 0;
  while (budget.Take(sender, bytes)) ++taken;
  return taken;
}

TEST(WaitingBudgetTest, AFloodFillsTheSharedRoomAndLeavesEachOtherSenderItsShare) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t shared;  // what one sender gets alone
    size_t share;   // what each further sender still gets
  } cases[] = {
      {"small packets, counted", 300, ipc::kMaxWaitingPackets, ipc::kSenderWaitingPackets},
      {"large packets, by their bytes", 60000, ipc::kMaxWaitingBytes / 60000, ipc::kSenderWaitingBytes / 60000},
  };
  for (const Case& c : cases) {
    ipc::WaitingBudget budget;
    EXPECT_EQ(FillFrom(budget, 100, c.bytes), c.shared) << c.name;
    EXPECT_EQ(FillFrom(budget, 200, c.bytes), c.share) << c.name;
    EXPECT_EQ(FillFrom(budget, 300, c.bytes), c.share) << c.name;
    EXPECT_EQ(budget.of(300).packets, c.share) << c.name;
    // One given back makes room for one more of the same sender.
    budget.Give(200, c.bytes);
    EXPECT_TRUE(budget.Take(200, c.bytes)) << c.name;
    EXPECT_FALSE(budget.Take(200, c.bytes)) << c.name;
  }
}

TEST(WaitingBudgetTest, TheCeilingBoundsAnyNumberOfSenders) {
  ipc::WaitingBudget budget;
  pid_t sender = 100;
  while (budget.Take(sender, 100) || budget.Take(++sender, 100)) {
  }
  EXPECT_EQ(budget.total().packets, ipc::kWaitingPacketsCeiling);
  EXPECT_FALSE(budget.Take(99999, 100));
  EXPECT_EQ(budget.of(99999).packets, 0u);
  // Everything given back: the room is empty again.
  for (pid_t s = 100; s <= sender; ++s) {
    for (size_t n = budget.of(s).packets; n > 0; --n) budget.Give(s, 100);
  }
  EXPECT_EQ(budget.total().packets, 0u);
  EXPECT_EQ(budget.total().bytes, 0u);
  EXPECT_EQ(FillFrom(budget, 99999, 100), ipc::kMaxWaitingPackets);
}

}  // namespace
