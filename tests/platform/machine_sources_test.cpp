#include "platform/machine_sources.h"

#include <gtest/gtest.h>

#include "platform/cpuid_source.h"

namespace {

namespace machine = platform::machine;

TEST(MachineSourcesTest, CpuBrandStopsAtFirstZeroAndKeepsLeadingBlanks) {
  platform::TableCpuid table;
  // "  Test CPU" in the registers of the first brand leaf, little-endian.
  table.Set(0x80000002u, {0x65542020u, 0x43207473u, 0x00005550u, 0x41414141u});
  platform::SetCpuidSourceForTesting(&table);
  EXPECT_EQ(machine::CpuBrand(), "  Test CPU");
  platform::TableCpuid empty;
  platform::SetCpuidSourceForTesting(&empty);
  EXPECT_EQ(machine::CpuBrand(), "");
  platform::SetCpuidSourceForTesting(nullptr);
}

TEST(MachineSourcesTest, HostAdaptersLeaveLoopbackOutAndCarryRanks) {
  auto adapters = machine::ListAdapters();
  ASSERT_TRUE(adapters.has_value());
  for (const auto& a : *adapters) {
    EXPECT_NE(a.name, "lo");
    EXPECT_GE(a.rank, 0);
    EXPECT_LE(a.rank, 3);
  }
  // The disk query answers or not, but never fails loudly.
  auto disk = machine::ReadDiskIdentity();
  if (disk) {
    EXPECT_FALSE(disk->serial.empty() && disk->model.empty());
  }
}

}  // namespace
