// The request record with the telemetry sources installed: the graphics
// facts of the registry cache and the device id of the device-id module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/nivra_ulex/nivra_ulex.h"
#include "foundation/platform_helpers.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "network/env_info.h"
#include "support/test_sysroot.h"
#include "telemetry/env_info_facts.h"

namespace fs = std::filesystem;

namespace {

// The graphics facts come from registry values the test writes itself; the vendor is expected back
// as only the leading word of its registry string, while the renderer string comes back whole.
TEST(EnvInfoTelemetryTest, GraphicsFactsAndDeviceId) {
  testing_support::TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  // The two values go under different roots, the vendor under the local machine and the renderer
  // under the current user, so the expectations hold only when the lookup reads both.
  std::string gl = ProductEnv::Instance().GetEnvRegistryKey() + "\\GraphicInfo\\PlayHarborant.exe";
  WriteRegistryString(HKEY_LOCAL_MACHINE, gl, "OpenglVendor", "NVIDIA Corporation");
  WriteRegistryString(HKEY_CURRENT_USER, gl, "OpenglRenderer", "GeForce RTX 3060/PCIe/SSE2");

  // The device-id module beside this program.
  fs::path self = fs::path(GetExePath());
  fs::path module = self.parent_path() / "nivra.dll";
  fs::copy_file(testing_support::BuildDir() / "tests/tools/nivra_standin/nivra.dll", module,
                fs::copy_options::overwrite_existing);
  fs::permissions(module, fs::perms(0644));
  // Deletes the copied module when the test body ends, also when a filesystem call throws.
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove_module{module};
  fs::create_directories(sysroot.path() / "standins");
  std::ofstream(sysroot.path() / "standins/nivra.json") << R"({"id":"nv-device-77"})";

  network::EnvInfoSources sources;
  sources.graphics_model = EnvInfoGraphicsModel;
  sources.graphics_vendor = EnvInfoGraphicsVendor;
  sources.device_guid = EnvInfoDeviceGuid;
  sources.device_id = EnvInfoDeviceId;
  // The sources are installed before GetEnvInfo runs, because the record reads its graphics and
  // device fields through them.
  network::SetEnvInfoSources(sources);
  network::EnvInfo info = network::GetEnvInfo();

  EXPECT_EQ(info.graphics_model, "GeForce RTX 3060/PCIe/SSE2");
  EXPECT_EQ(info.graphics_vendor, "NVIDIA");
  EXPECT_EQ(info.nivra, "nv-device-77");
  // The guid is generated, so only its length of 32 characters is checked.
  EXPECT_EQ(info.guid.size(), 32u);
  nlohmann::json j = info;
  EXPECT_EQ(j["graphics_model"], "GeForce RTX 3060/PCIe/SSE2");
  EXPECT_EQ(j["graphics_vendor"], "NVIDIA");
  EXPECT_EQ(j["nivra"], "nv-device-77");
}

}  // namespace
