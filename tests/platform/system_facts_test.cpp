/*
 * Exercises the functions that read machine facts from files. Each one is pointed at text written
 * into a TestSysroot, so its results are fixed. Write makes the parent folders, writes the text
 * and returns the path, so the path can be passed straight in. The tests cover memory totals,
 * virtualization support, the board vendor and architecture codes from facts.json. A last test
 * compares the host's real meminfo with its memory blocks.
 */
#include "platform/system_facts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

fs::path Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the path is returned.
  std::ofstream(file) << text;
  return file;
}

}  // namespace

TEST(SystemFacts, MemoryFromMeminfoAndMemoryBlocks) {
  testing_support::TestSysroot sysroot;
  fs::path meminfo = Write(sysroot.path() / "meminfo", "MemFree:   100 kB\nMemTotal:       24682160 kB\n");
  EXPECT_EQ(TotalMemoryBytes(meminfo), uint64_t{24682160} * 1024);
  // A file without a MemTotal line gives an empty result, just like a missing file.
  EXPECT_FALSE(TotalMemoryBytes(Write(sysroot.path() / "empty", "MemFree: 1 kB\n")));
  EXPECT_FALSE(TotalMemoryBytes(sysroot.path() / "absent"));

  fs::path mem = sysroot.path() / "memory";
  // 0x8000000 is 134217728 bytes, so the three memoryN folders give 3 × 131072 KiB; power and
  // auto_online_blocks are not counted as blocks.
  Write(mem / "block_size_bytes", "8000000\n");  // 128 MiB, hex
  for (int i = 0; i < 3; ++i) fs::create_directories(mem / ("memory" + std::to_string(i)));
  fs::create_directories(mem / "power");
  Write(mem / "auto_online_blocks", "online\n");
  EXPECT_EQ(InstalledMemoryKiB(mem), uint64_t{3} * 128 * 1024);
  EXPECT_EQ(InstalledMemoryKiB(sysroot.path() / "absent"), 0u);
}

TEST(SystemFacts, FirmwareVirtualizationFromCpuinfoFlagsOrKvm) {
  testing_support::TestSysroot sysroot;
  struct Case {
    const char* flags;
    bool kvm;
    bool enabled;
  } cases[] = {
      {"fpu vme de vmx sse", false, true},
      {"fpu svm sse", false, true},
      {"fpu vmxx svmz hypervisor", false, false},
      {"fpu sse", true, true},
      {"fpu sse", false, false},
  };
  fs::path kvm = sysroot.path() / "kvm";
  // Flags count only as whole words: vmxx, svmz and hypervisor enable nothing. An existing kvm
  // file enables support whatever the flags say.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    fs::path cpuinfo = Write(sysroot.path() / "cpuinfo",
                             std::string("processor\t: 0\nvendor_id\t: X\nflags\t\t: ") + c.flags + "\n\n");
    // kvm is removed before each case, so one case's file does not carry over into the next.
    fs::remove(kvm);
    if (c.kvm) Write(kvm, "");
    EXPECT_EQ(FirmwareVirtualizationEnabled(cpuinfo, kvm), c.enabled);
  }
}

TEST(SystemFacts, BoardVendorIsTheFirstLineOrEmpty) {
  testing_support::TestSysroot sysroot;
  EXPECT_EQ(BoardVendorText(Write(sysroot.path() / "board_vendor", "ASUSTeK COMPUTER INC.\n")),
            "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(BoardVendorText(sysroot.path() / "absent"), "");
}

TEST(SystemFacts, ArchitectureCodesFromMachineFacts) {
  testing_support::TestSysroot sysroot;
  // With no facts.json written yet, both the process and the native code are 9.
  EXPECT_EQ(ProcessorArchitectureCode(false), 9);
  EXPECT_EQ(ProcessorArchitectureCode(true), 9);
  struct Case {
    const char* arch;
    uint16_t code;
  } cases[] = {{"x86", 0}, {"ARM", 5}, {"IA64", 6}, {"x64", 9}, {"ARM64", 12}, {"mips", 0xFFFF}};
  for (const auto& c : cases) {
    sysroot.WriteJson("facts.json", {{"architecture", c.arch}});
    EXPECT_EQ(ProcessorArchitectureCode(false), c.code) << c.arch;
    EXPECT_EQ(ProcessorArchitectureCode(true), c.code) << c.arch;
  }
  // native_architecture changes only the native code (true); architecture alone sets both codes.
  sysroot.WriteJson("facts.json", {{"architecture", "x64"}, {"native_architecture", "ARM64"}});
  EXPECT_EQ(ProcessorArchitectureCode(false), 9);
  EXPECT_EQ(ProcessorArchitectureCode(true), 12);
}

// On this machine: MemTotal and the memory blocks agree.
TEST(SystemFacts, HostMemoryIsConsistent) {
  auto total = TotalMemoryBytes();
  if (!total) GTEST_SKIP() << "no /proc/meminfo";
  EXPECT_GT(*total, 0u);
  uint64_t installed = InstalledMemoryKiB();
  if (installed == 0) GTEST_SKIP() << "no memory blocks in sysfs";
  // Installed KiB are scaled to bytes and must cover MemTotal.
  EXPECT_GE(installed * 1024, *total);
}
