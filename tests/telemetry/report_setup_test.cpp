/*
 * Tests hardware-state detection, the debug switch, the store folder and WriteVtState against a
 * test sysroot and a table-driven CPUID source. Each detection test fills cpuid_ with register
 * values per leaf, installs the table with SetCpuidSourceForTesting, runs DetectHardwareState, and
 * then reads the HyperVState and VtState QWORDs under base_ in HKLM. TearDown uninstalls the table
 * so that no later code reads it after the fixture is destroyed.
 */
#include "telemetry/report_setup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/cpuid_source.h"
#include "support/test_sysroot.h"
#include "telemetry/telemetry_test_util.h"

namespace {

// Packs four characters, in memory order, into one register value, the way CPUID returns the
// vendor string. Given the register order eax, ebx, ecx, edx, the entries "Genu", "ntel" and
// "ineI" fill EBX, ECX and EDX.
uint32_t Word(const char* four) {
  uint32_t w;
  std::memcpy(&w, four, 4);
  return w;
}

class ReportSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductEnv::Instance().ResetForTesting();
    ProductEnv::Instance().Init("PlayHarbor");
  }
  void TearDown() override { platform::SetCpuidSourceForTesting(nullptr); }
  bool Has(const char* name) { return HasRegistryQword(HKEY_LOCAL_MACHINE, base_, name); }
  // The default of 99 lets a test tell a missing value apart from a written 0.
  uint64_t Read(const char* name) { return ReadRegistryQword(HKEY_LOCAL_MACHINE, base_, name, 99); }

  testing_support::TestSysroot sysroot_;
  platform::TableCpuid cpuid_;
  std::string base_ = "SOFTWARE\\Corvane\\PlayHarbor";
};

// Leaf 1 ECX bit 31 is the standard hypervisor-present bit, and leaves 0x40000000 and 0x40000001
// carry the "Microsoft Hv" vendor and the "Hv#1" interface. With these leaves, both states are
// written as 1.
TEST_F(ReportSetupTest, HyperVGuestWritesBothStates) {
  cpuid_.Set(0, {0xD, Word("Genu"), Word("ntel"), Word("ineI")});
  cpuid_.Set(1, {0, 0, 1u << 31, 0});
  cpuid_.Set(0x40000000, {0x40000005, Word("Micr"), Word("osof"), Word("t Hv")});
  cpuid_.Set(0x40000001, {Word("Hv#1"), 0, 0, 0});
  cpuid_.Set(0x40000003, {0, 1u << 11, 0, 0});
  platform::SetCpuidSourceForTesting(&cpuid_);
  DetectHardwareState();
  EXPECT_EQ(Read("HyperVState"), 1u);
  EXPECT_EQ(Read("VtState"), 1u);
}

// An Intel CPU whose leaf 1 is all zero has no VMX bit, so both values are written and both are 0.
TEST_F(ReportSetupTest, IntelWithoutVmxWritesZeros) {
  cpuid_.Set(0, {0xD, Word("Genu"), Word("ntel"), Word("ineI")});
  cpuid_.Set(1, {0, 0, 0, 0});
  platform::SetCpuidSourceForTesting(&cpuid_);
  DetectHardwareState();
  EXPECT_EQ(Read("HyperVState"), 0u);
  EXPECT_EQ(Read("VtState"), 0u);
}

// For this vendor the VT state is not determined, so HyperVState is still written as 0 but the
// preset VtState of 7 is left unchanged.
TEST_F(ReportSetupTest, UnreadableSupportLeavesVtStateAlone) {
  cpuid_.Set(0, {0xD, Word("Cent"), Word("auls"), Word("aurH")});
  platform::SetCpuidSourceForTesting(&cpuid_);
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base_, "VtState", 7);
  DetectHardwareState();
  EXPECT_EQ(Read("HyperVState"), 0u);
  EXPECT_EQ(Read("VtState"), 7u);
}

// With the sysroot reporting windows_version 6.1.7601, detection writes neither value, even though
// the CPU is Intel.
TEST_F(ReportSetupTest, NothingIsWrittenOnWindows7) {
  sysroot_.WriteJson("facts.json", {{"windows_version", "6.1.7601"}});
  cpuid_.Set(0, {0xD, Word("Genu"), Word("ntel"), Word("ineI")});
  platform::SetCpuidSourceForTesting(&cpuid_);
  DetectHardwareState();
  EXPECT_FALSE(Has("HyperVState"));
  EXPECT_FALSE(Has("VtState"));
}

// Only a QWORD 1 in HKLM enables debugging. A QWORD 2, a DWORD 1 in its place, or a QWORD 1 under
// HKCU all leave it off.
TEST_F(ReportSetupTest, DebugOnlyForQwordOne) {
  EXPECT_FALSE(ReportDebugEnabled());
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base_, "DEV_enable_tally_debug", 2);
  EXPECT_FALSE(ReportDebugEnabled());
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base_, "DEV_enable_tally_debug", 1);
  EXPECT_TRUE(ReportDebugEnabled());
  telemetry_test::SetDword(platform::reg::Root::kLocalMachine, base_, "DEV_enable_tally_debug", 1);
  EXPECT_FALSE(ReportDebugEnabled());
  WriteRegistryQword(HKEY_CURRENT_USER, base_, "DEV_enable_tally_debug", 1);
  EXPECT_FALSE(ReportDebugEnabled());
}

// The store folder is the Db user data directory and already exists on disk when it is returned.
// WriteVtState reports success and the QWORD can be read back.
TEST_F(ReportSetupTest, StoreFolderIsTheUserDataDb) {
  std::string folder = ReportStoreFolder();
  EXPECT_EQ(folder, ProductEnv::Instance().GetUserDataDirectory(UserDataDirectory::Db, false));
  EXPECT_TRUE(std::filesystem::is_directory(sysroot_.Host(folder)));
  EXPECT_TRUE(WriteVtState(1));
  EXPECT_EQ(Read("VtState"), 1u);
}

}  // namespace
