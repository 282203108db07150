/*
 * Sets up analytics reporting once per process and records hardware facts in the registry.
 * InitReport fills a TallyConfig with fixed transport, storage and wait values, then
 * InitTallyConfig sets the app key, the debug flag and the store folder. InitReport then builds
 * the static and volatile parameter maps and hands everything to the Reporter singleton. A
 * detached thread then waits a scaled half second before DetectHardwareState writes the Hyper-V
 * and virtualization values under the product's base key and asks the graphics detector for OpenGL
 * facts.
 */
#include "platform/thread.h"
#include "telemetry/report_setup.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/hardware/graphic_info_detector.h"
#include "foundation/platform_helpers.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/system_info.h"
#include "platform/processor_features.h"
#include "platform/settings.h"
#include "telemetry/report_params.h"
#include "telemetry/reporter.h"

namespace {

std::string BaseKey() { return ProductEnv::Instance().GetRegistryKey(ComponentType::Other); }

}  // namespace

bool ReportDebugEnabled() {
  return ReadRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), "DEV_enable_tally_debug", 0) == 1;
}

std::string ReportStoreFolder() { return ProductEnv::Instance().GetUserDataDirectory(UserDataDirectory::Db, true); }

bool WriteVtState(int value) {
  // A negative value is sign-extended through int64_t, so -1 is stored as all ones rather than as
  // 0xFFFFFFFF.
  return WriteRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), "VtState", static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void DetectHardwareState() {
  if (!IsWindows7()) {
    int32_t hyperv = IsHyperVPresent();
    if (hyperv != -1) WriteRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), "HyperVState", static_cast<uint64_t>(hyperv));
    int vt = 1;
    bool known = true;
    // When Hyper-V is present, VtState stays 1 without asking the CPU. Otherwise vt is 1 only when
    // the CPU reports support and firmware enablement is set, and a support answer of -1 skips the
    // write entirely.
    if (hyperv != 1) {
      int32_t support = GetCpuVirtualizationSupport();
      known = support != -1;
      vt = support == 1 && platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED) ? 1 : 0;
    }
    if (known) WriteVtState(vt);
  }
  GraphicInfoDetector::GetInstance().FetchOpenglInfo();
}

void DelayedHardwareDetect() {
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(started + platform::ScaledDuration(std::chrono::milliseconds(500)));
  DetectHardwareState();
}

namespace param {

void InitTallyConfig(TallyConfig& config) {
  config.app_key = kReportAppKey;
  config.debug = ReportDebugEnabled();
  config.db_path = ReportStoreFolder();
}

}  // namespace param

void InitReport() {
  static std::once_flag once;
  std::call_once(once, [] {
    param::CacheScreenFacts();
    TallyConfig config;
    config.transport_type = 1;
    config.use_storage = true;
    config.uninit_wait_ms = 1000;
    // Set before InitTallyConfig, which replaces debug with the registry flag; the other three
    // fields keep the values set here.
    config.debug = false;
    param::InitTallyConfig(config);
    param::ParamMap static_params;
    param::InitStaticParams(static_params);
    param::ParamGetterMap getters;
    param::InitVolatileParams(getters);
    velmars_report::Reporter::GetInstance().Init(config, static_params, getters);
    // Detached, so InitReport returns without waiting for the 500 ms delay or for the detection
    // itself.
    platform::Thread(DelayedHardwareDetect).detach();
  });
}
