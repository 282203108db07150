/*
 * Checks the env_status event. EnvStatusParams turns a set of facts into exactly seven string
 * parameters. ReportEnvStatus gathers those facts itself and reports them without the installer's
 * common keys. The second test steers that gathering through a table-backed cpuid source and an
 * exit code stored under the environment registry key, then reads the event back from the
 * reporter's recent events.
 */
#include "telemetry/env_status.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/cpuid_source.h"
#include "support/test_sysroot.h"

namespace {

using velmars_report::ParamMap;

// Booleans become "1" or "0" and an unknown vt_support stays -1. exit_code is present but empty
// because the facts carry no exit code.
TEST(EnvStatusTest, SevenKeysFromTheFacts) {
  EnvStatusFacts facts;
  facts.hyperv_state = 1;
  facts.vt_enabled = false;
  facts.vt_support = -1;
  facts.ept_enabled = true;
  facts.base_board_vendor = "ASUSTeKCOMPUTERINC.";
  EXPECT_EQ(EnvStatusParams("PlayHarborInstaller.exe", facts),
            (ParamMap{{"source", "PlayHarborInstaller.exe"},
                      {"hyperv_state", "1"},
                      {"vt_state", "0"},
                      {"vt_support", "-1"},
                      {"ept_state", "1"},
                      {"base_board_vendor", "ASUSTeKCOMPUTERINC."},
                      {"exit_code", ""}}));
}

// Packs four characters into a 32-bit register value in host byte order, so readable text can fill
// a cpuid register in the table.
uint32_t Word(const char* four) {
  uint32_t w;
  std::memcpy(&w, four, 4);
  return w;
}

TEST(EnvStatusTest, ReportedWithoutCommonKeys) {
  testing_support::TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  // A Hyper-V guest: hyperv_state is 1 whatever the VT flags say.
  platform::TableCpuid cpuid;
  cpuid.Set(0, {0xD, Word("Genu"), Word("ntel"), Word("ineI")});
  cpuid.Set(1, {0, 0, (1u << 31) | (1u << 5), 0});
  cpuid.Set(0x40000000, {0x40000005, Word("Micr"), Word("osof"), Word("t Hv")});
  cpuid.Set(0x40000001, {Word("Hv#1"), 0, 0, 0});
  cpuid.Set(0x40000003, {0, 1u << 11, 0, 0});
  // The table is installed only for this test and removed again at its end, so later tests read
  // the real processor.
  platform::SetCpuidSourceForTesting(&cpuid);
  // The stored exit code is read from the environment key and comes back as the exit_code
  // parameter.
  WriteRegistryString(HKEY_LOCAL_MACHINE, ProductEnv::Instance().GetEnvRegistryKey(), "MsSdkDownRet", "17");

  ReportEnvStatus("PlayHarborInstaller.exe");
  auto events = velmars_report::Reporter::GetInstance().RecentEvents();
  ASSERT_FALSE(events.empty());
  const auto& e = events.back();
  EXPECT_EQ(e.name, "env_status");
  // Seven keys and no more: the installer's common keys are not added to this event.
  ASSERT_EQ(e.params.size(), 7u);
  EXPECT_EQ(e.params.at("source"), "PlayHarborInstaller.exe");
  EXPECT_EQ(e.params.at("hyperv_state"), "1");
  EXPECT_EQ(e.params.at("vt_support"), "1");
  // The test accepts either value for the VT and EPT states, pinning only hyperv_state and
  // vt_support.
  EXPECT_TRUE(e.params.at("vt_state") == "0" || e.params.at("vt_state") == "1");
  EXPECT_TRUE(e.params.at("ept_state") == "0" || e.params.at("ept_state") == "1");
  EXPECT_TRUE(e.params.count("base_board_vendor"));
  EXPECT_EQ(e.params.at("exit_code"), "17");
  platform::SetCpuidSourceForTesting(nullptr);
}

}  // namespace
