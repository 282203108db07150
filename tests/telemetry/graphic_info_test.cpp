/*
 * Tests how graphics details are read back from a registry cache kept per program under the
 * environment key, and how a vendor and renderer pair is sorted into a vendor class.
 * LoadGraphicInfo takes the OpenGL values from one program's subkey and the driver and adapter
 * values from the dxdiag.exe subkey. It prefers the current user hive over the local machine hive
 * when the value there is usable. GraphicInfoDetector keeps the first result it reads.
 */
#include <gtest/gtest.h>

#include "common/hardware/graphic_info_detector.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/registry.h"
#include "support/test_sysroot.h"
#include "telemetry/telemetry_test_util.h"

namespace {

// The expectations pin the order of the checks. A vendor naming NVIDIA wins over a Radeon
// renderer, and the capitals ATI inside another vendor's name yield AMD. Lowercase nvidia with a
// plain renderer, and empty strings, give UNKNOWN.
TEST(GraphicVendorClassTest, ClassesInTheirOrder) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* expected;
  };
  const Case cases[] = {
      {"NVIDIA Corporation", "GeForce RTX 3060/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "AMD Radeon(TM) Graphics", "AMD"},
      {"Mesa", "Radeon RX 580", "AMD"},
      {"NVIDIA Corporation", "Radeon lookalike", "NVIDIA"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"INTEL CORPORATION", "UHD", "AMD"},  // "ATI" in the capitals comes first
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"microsoft corporation", "GDI Generic", "Microsoft"},
      {"Mesa", "MICROSOFT Basic Render Driver", "Microsoft"},
      {"nvidia", "generic", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  // The streamed vendor and renderer name the failing case.
  for (const Case& c : cases) EXPECT_EQ(GraphicVendorClass(c.vendor, c.renderer), c.expected) << c.vendor << " / " << c.renderer;
}

class GraphicInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset first so Init runs on a clean product environment in every test.
    ProductEnv::Instance().ResetForTesting();
    ProductEnv::Instance().Init("PlayHarbor");
  }
  // Registry path of one program's cached graphics values, below the environment key.
  std::string Key(const char* program) {
    return ProductEnv::Instance().GetEnvRegistryKey() + "\\GraphicInfo\\" + program;
  }
  testing_support::TestSysroot sysroot_;
};

// With nothing cached the strings stay empty, the class is UNKNOWN and the card count defaults to
// one.
TEST_F(GraphicInfoTest, EmptyCache) {
  GraphicInfo g = LoadGraphicInfo();
  EXPECT_EQ(g.opengl_renderer, "");
  EXPECT_EQ(g.opengl_version, "");
  EXPECT_EQ(g.driver_version, "");
  EXPECT_EQ(g.vendor_class, "UNKNOWN");
  EXPECT_EQ(g.card_count, 1);
}

// A current-user value wins only when it is usable. An empty renderer and a zero major version
// fall through to the local machine values, while a non-empty current-user version wins over the
// machine one.
TEST_F(GraphicInfoTest, CurrentUserBeforeLocalMachine) {
  const std::string gl = Key("PlayHarborant.exe");
  const std::string dx = Key("dxdiag.exe");
  WriteRegistryString(HKEY_CURRENT_USER, gl, "OpenglRenderer", "");
  WriteRegistryString(HKEY_LOCAL_MACHINE, gl, "OpenglRenderer", "Radeon RX 580");
  WriteRegistryString(HKEY_CURRENT_USER, gl, "OpenglVersion", "4.6 user");
  WriteRegistryString(HKEY_LOCAL_MACHINE, gl, "OpenglVersion", "4.5 machine");
  WriteRegistryString(HKEY_LOCAL_MACHINE, gl, "OpenglVendor", "ATI Technologies Inc.");
  WriteRegistryQword(HKEY_CURRENT_USER, gl, "OpenglMajorVersion", 0);
  WriteRegistryQword(HKEY_LOCAL_MACHINE, gl, "OpenglMajorVersion", 4);
  WriteRegistryString(HKEY_CURRENT_USER, dx, "OpenglDriverVersion", "31.0.1");
  WriteRegistryString(HKEY_CURRENT_USER, dx, "SecondGCVendor", "Intel");
  WriteRegistryString(HKEY_CURRENT_USER, dx, "SecondGCRenderer", "UHD 630");
  // The adapter count exists only in the machine hive here, so the 2 comes from there.
  WriteRegistryQword(HKEY_LOCAL_MACHINE, dx, "GraphicCardCount", 2);
  GraphicInfo g = LoadGraphicInfo();
  EXPECT_EQ(g.opengl_renderer, "Radeon RX 580");
  EXPECT_EQ(g.opengl_version, "4.6 user");
  EXPECT_EQ(g.opengl_major_version, 4);
  EXPECT_EQ(g.vendor_class, "AMD");
  EXPECT_EQ(g.driver_version, "31.0.1");
  EXPECT_EQ(g.second_vendor, "Intel");
  EXPECT_EQ(g.second_renderer, "UHD 630");
  EXPECT_EQ(g.card_count, 2);
  // The detector reads the cache once.
  const GraphicInfo& first = GraphicInfoDetector::GetInstance().info();
  // A change made after the first read must not show up.
  WriteRegistryString(HKEY_CURRENT_USER, gl, "OpenglRenderer", "changed");
  GraphicInfoDetector::GetInstance().WaitOpenglInfo();
  EXPECT_EQ(GraphicInfoDetector::GetInstance().info().opengl_renderer, "Radeon RX 580");
  EXPECT_EQ(&first, &GraphicInfoDetector::GetInstance().info());
}

// A GraphicCardCount stored as a DWORD rather than a QWORD is ignored, so the default of one
// remains.
TEST_F(GraphicInfoTest, AdapterCountOfAnotherTypeReadsAsAbsent) {
  telemetry_test::SetDword(platform::reg::Root::kLocalMachine, Key("dxdiag.exe"), "GraphicCardCount", 2);
  EXPECT_EQ(LoadGraphicInfo().card_count, 1);
}

}  // namespace
