/*
 * Tests that the report parameter builders turn fixed sources and registry values into the
 * expected string map. The fixture replaces every hardware and identity source with a lambda that
 * returns a constant, so each value can be checked exactly, and it counts how often the machine
 * GUID and the device id are asked for. Static parameters are filled straight into a ParamMap by
 * InitStaticParams. Volatile parameters are registered as getters by InitVolatileParams and then
 * evaluated with EvaluateGetters. Registry values written before the builders run steer the
 * registry-backed parameters, and the pure helpers PhysicalMemoryGib and CpuSpecialInstruction are
 * checked with case tables.
 */
#include "telemetry/report_params.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "foundation/hash.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "support/report_param_keys.h"
#include "support/test_sysroot.h"
#include "telemetry/telemetry_test_util.h"

namespace {

using param::ParamMap;

// Keeps only the keys, so a test can compare which parameters exist without caring about their
// values.
std::set<std::string> Keys(const ParamMap& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m) keys.insert(k);
  return keys;
}

class ReportParamsTest : public ::testing::Test {
 protected:
  // Resets the ProductEnv singleton and initialises it with "PlayHarbor" so that every test starts
  // from the same product. The expected biz_id "PlayHarbor" comes from this call.
  void SetUp() override {
    ProductEnv::Instance().ResetForTesting();
    ProductEnv::Instance().Init("PlayHarbor");
  }
  // active_processor_count and installed_memory_kib return 0, so the builder falls back to the
  // other sources. StaticParameters expects cpu_core_number "8" from hardware_threads,
  // logic_cpu_core_number "6" from system_processor_count, and physical_memory "16" from the 15.9
  // GiB total.
  param::StaticSources FixedStatic() {
    param::StaticSources s;
    s.hardware_threads = [] { return 8u; };
    s.active_processor_count = [] { return 0u; };
    s.system_processor_count = [] { return 6u; };
    s.installed_memory_kib = [] { return 0ull; };
    s.total_memory_bytes = [] { return static_cast<uint64_t>(15.9 * (1ull << 30)); };
    s.power = [] { return PowerStatus{1, false}; };
    s.opengl_demo_result = [] { return int64_t{-10240}; };
    // Counts each request for the GUID. StaticParameters checks that exactly one request is made.
    s.machine_guid = [this] {
      ++guid_calls_;
      return std::string("00112233445566778899aabbccddeeff");
    };
    s.session_id = [] { return std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"); };
    return s;
  }
  // The screen is passed in as an optional so that the same sources can describe a machine with a
  // display and one without.
  param::VolatileSources FixedVolatile(std::optional<platform::screen::ScreenFacts> screen) {
    param::VolatileSources s;
    s.screen = [screen] { return screen; };
    s.available_memory_bytes = [] { return std::optional<uint64_t>(8123ull << 20); };
    s.graphics = [] {
      GraphicInfo g;
      g.opengl_renderer = "GeForce";
      g.vendor_class = "NVIDIA";
      g.card_count = 1;
      return g;
    };
    s.wifi = [] { return std::string("Home"); };
    // Returns whatever device_id_ holds at the moment of the call. DeviceIdIsAskedUntilGiven
    // changes it between calls and counts how often it is asked.
    s.device_id = [this] {
      ++device_id_calls_;
      return device_id_;
    };
    s.machine_guid = [] { return std::string("00112233445566778899aabbccddeeff"); };
    s.vdi_disk_bus_type = [] { return 17; };
    s.cpu_special_instruction = [] { return 1101; };
    s.security_software_type = [] { return int64_t{11000}; };
    return s;
  }
  // Registers the volatile getters, checks that there are exactly 40 of them, and evaluates each
  // once into a map. The count check does not stop the test, so the map is still returned if the
  // count differs.
  ParamMap Volatile(std::optional<platform::screen::ScreenFacts> screen) {
    param::ParamGetterMap getters;
    param::InitVolatileParams(getters, FixedVolatile(screen));
    EXPECT_EQ(getters.size(), 40u);
    return param::EvaluateGetters(getters);
  }

  testing_support::TestSysroot sysroot_;
  int guid_calls_ = 0;
  int device_id_calls_ = 0;
  std::string device_id_;
  // The product key under HKLM and HKCU where the registry-backed values are written.
  std::string base_ = "SOFTWARE\\Corvane\\PlayHarbor";
};

TEST_F(ReportParamsTest, StaticParameters) {
  WriteRegistryString(HKEY_LOCAL_MACHINE, base_, "InstallSource", "{\"channel_id\":3101}");
  ParamMap p;
  param::InitStaticParams(p, FixedStatic());
  EXPECT_EQ(Keys(p), testing_support::kStaticReportKeys);
  EXPECT_EQ(p.at("biz_id"), "PlayHarbor");
  EXPECT_EQ(p.at("cpu_core_number"), "8");
  EXPECT_EQ(p.at("logic_cpu_core_number"), "6");
  EXPECT_EQ(p.at("physical_memory"), "16");
  EXPECT_EQ(p.at("system_type"), "windows");
  EXPECT_EQ(p.at("system_version"), "10.0.19045");
  EXPECT_EQ(p.at("session_id"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(p.at("install_source"), "{\"channel_id\":3101}");
  EXPECT_EQ(p.at("laptop"), "0");
  EXPECT_EQ(p.at("ac_status"), "1");
  EXPECT_EQ(p.at("power_strategy"), "0");
  EXPECT_EQ(p.at("opengl_demo_enable"), "-10240");
  EXPECT_EQ(p.at("image_type"), "255");
  EXPECT_EQ(p.at("windows_manufacturer"), "");
  EXPECT_EQ(p.at("win_oaid"), "");
  EXPECT_EQ(guid_calls_, 1);  // only zwyz_guid: empty advertising ids need no key
}

// The second case shows that a nonzero installed_kib (16 GiB) takes precedence over the 1-byte
// total. The other cases match rounding the total up to whole GiB: exactly 8 GiB gives 8, one byte
// more gives 9, and 15.9 GiB gives 16.
TEST_F(ReportParamsTest, PhysicalMemoryRounding) {
  struct Case {
    uint64_t installed_kib;
    uint64_t total_bytes;
    int32_t gib;
  };
  const Case cases[] = {{0, static_cast<uint64_t>(15.9 * (1ull << 30)), 16},
                        {16ull << 20, 1, 16},
                        {0, 8ull << 30, 8},
                        {0, (8ull << 30) + 1, 9}};
  for (const Case& c : cases) EXPECT_EQ(param::PhysicalMemoryGib(c.installed_kib, c.total_bytes), c.gib);
}

// VPoDioa in HKLM holds "pc-oaid-value", XXTEA-encrypted with the machine GUID as key and
// base64-encoded, and it is decrypted back. VWiDioa in HKCU is not valid base64, so win_oaid comes
// out empty instead of failing the build.
TEST_F(ReportParamsTest, AdvertisingIdsAreDecryptedWithTheMachineId) {
  const std::string guid = "00112233445566778899aabbccddeeff";
  WriteRegistryString(HKEY_LOCAL_MACHINE, ProductEnv::Instance().GetEnvRegistryKey(), "VPoDioa",
                      XxteaEncryptBase64(guid, "pc-oaid-value"));
  WriteRegistryString(HKEY_CURRENT_USER, ProductEnv::Instance().GetEnvRegistryKey(), "VWiDioa", "not base64!");
  ParamMap p;
  param::InitStaticParams(p, FixedStatic());
  EXPECT_EQ(p.at("pc_oaid"), "pc-oaid-value");
  EXPECT_EQ(p.at("win_oaid"), "");
  EXPECT_EQ(p.at("mobile_oaid"), "");
  EXPECT_EQ(p.at("pc_old_oaid"), "");
}

TEST_F(ReportParamsTest, VolatileKeysWithADisplay) {
  // The expected values match 120/96 = 1.25 for dpi, and a 527 by 296 diagonal of about 604.4 mm,
  // which is 23.8 inches.
  platform::screen::ScreenFacts screen{1920, 1080, 527, 296, 120};
  ParamMap p = Volatile(screen);
  EXPECT_EQ(Keys(p), testing_support::kVolatileReportKeys);
  EXPECT_EQ(p.at("dpi"), "1.25");
  EXPECT_EQ(p.at("screen_inch"), "23.8");
  EXPECT_EQ(p.at("resolution"), "1920x1080");
  // The source returns 8123 << 20 bytes, which is reported in whole MB.
  EXPECT_EQ(p.at("memory_avail_phys"), "8123MB");
  EXPECT_EQ(p.at("region"), "CN");
  EXPECT_EQ(p.at("imei"), "");
  EXPECT_EQ(p.at("ulex40"), "");
  EXPECT_EQ(p.at("ulex32"), "");
  EXPECT_EQ(p.at("graphics_type"), "GeForce");
  EXPECT_EQ(p.at("graphics_vendor"), "NVIDIA");
  EXPECT_EQ(p.at("graphics_card_count"), "1");
  EXPECT_EQ(p.at("cpu_special_instruction"), "1101");
  EXPECT_EQ(p.at("security_software_type"), "11000");
  EXPECT_EQ(p.at("vdi_disk_bus_type"), "17");
  EXPECT_EQ(p.at("wifi"), "Home");
  EXPECT_EQ(p.at("media_channel"), "2000");
  EXPECT_EQ(p.at("client_type"), "");
  EXPECT_EQ(p.at("hyperv_enable"), "");
  EXPECT_EQ(p.at("is_system_tray_mode"), "-1");
  EXPECT_EQ(p.at("image_boot_count"), "0");
  EXPECT_EQ(p.at("virtual_engine_type"), "0");
  EXPECT_EQ(p.at("guid"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(p.at("main_version"), "1.0.0.0");
}

// Without a display, the same key set is still produced, with dpi "0.00", screen_inch "-1" and
// resolution "0x0" as fallbacks.
TEST_F(ReportParamsTest, VolatileKeysWithoutADisplay) {
  ParamMap p = Volatile(std::nullopt);
  EXPECT_EQ(Keys(p), testing_support::kVolatileReportKeys);
  EXPECT_EQ(p.at("dpi"), "0.00");
  EXPECT_EQ(p.at("screen_inch"), "-1");
  EXPECT_EQ(p.at("resolution"), "0x0");
}

// CurrentDpi in the emulator's HKCU key replaces the "0.00" fallback. HyperVState stored as QWORD
// 0 is reported as "0", not left blank. ChannelId 0x100000BBD gives media_channel "3005", which is
// 0xBBD, so only the low 32 bits are used; without it the value is "2000".
TEST_F(ReportParamsTest, RegistryBackedValues) {
  std::string main_client = ProductEnv::Instance().GetRegistryKey(ComponentType::PlayHarborEmulator);
  WriteRegistryString(HKEY_CURRENT_USER, main_client, "CurrentDpi", "1.5");
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base_, "HyperVState", 0);
  telemetry_test::SetDword(platform::reg::Root::kLocalMachine, base_, "VtState", 1);
  WriteRegistryQword(HKEY_CURRENT_USER, main_client, "is_system_tray_mode", 1);
  WriteRegistryQword(HKEY_CURRENT_USER, ProductEnv::Instance().GetEnvRegistryKey(), "ImageBootCount", 12);
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base_, "ChannelId", 0x100000BBDull);
  WriteRegistryQword(HKEY_CURRENT_USER, base_, "ClientType", 1);
  ParamMap p = Volatile(std::nullopt);
  EXPECT_EQ(p.at("dpi"), "1.5");
  EXPECT_EQ(p.at("hyperv_enable"), "0");
  EXPECT_EQ(p.at("vt_enable"), "");  // a REG_DWORD does not count
  EXPECT_EQ(p.at("is_system_tray_mode"), "1");
  EXPECT_EQ(p.at("image_boot_count"), "12");
  EXPECT_EQ(p.at("media_channel"), "3005");
  EXPECT_EQ(p.at("client_type"), "1");
}

// While the source returns an empty id, every call of the nv36 getter asks it again, giving two
// calls. Once "dev-1" arrives it is kept: the later "dev-2" is never seen and the call count stays
// at 3.
TEST_F(ReportParamsTest, DeviceIdIsAskedUntilGiven) {
  param::ParamGetterMap getters;
  param::InitVolatileParams(getters, FixedVolatile(std::nullopt));
  EXPECT_EQ(getters.at("nv36")(), "");
  EXPECT_EQ(getters.at("nv36")(), "");
  EXPECT_EQ(device_id_calls_, 2);
  device_id_ = "dev-1";
  EXPECT_EQ(getters.at("nv36")(), "dev-1");
  device_id_ = "dev-2";
  EXPECT_EQ(getters.at("nv36")(), "dev-1");
  EXPECT_EQ(device_id_calls_, 3);
}

// Each feature adds one decimal digit: AVX adds 1, AVX2 adds 10, AES adds 100 and MOVBE adds 1000.
// For example, AVX, AES and MOVBE without AVX2 give 1 + 100 + 1000 = 1101.
TEST(CpuSpecialInstructionTest, FeatureSums) {
  struct Case {
    bool avx, avx2, aes, movbe;
    int32_t expected;
  };
  const Case cases[] = {{true, true, true, true, 1111},  {true, false, true, true, 1101},
                        {false, false, false, false, 0}, {false, true, false, false, 10},
                        {false, false, true, false, 100}, {false, false, false, true, 1000}};
  for (const Case& c : cases) {
    platform::TableCpuid cpuid;
    // The standard CPUID leaf 1 ECX bits: 28 is AVX, 25 is AES and 22 is MOVBE. AVX2 is EBX bit 5
    // of leaf 7, set on the next lines.
    uint32_t ecx = (c.avx ? 1u << 28 : 0) | (c.aes ? 1u << 25 : 0) | (c.movbe ? 1u << 22 : 0);
    cpuid.Set(1, {0, 0, ecx, 0});
    cpuid.Set(7, {0, c.avx2 ? 1u << 5 : 0, 0, 0});
    EXPECT_EQ(param::CpuSpecialInstruction(cpuid), c.expected);
  }
}

}  // namespace
