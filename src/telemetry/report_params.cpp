/*
 * Fills the analytics reporter's static parameter map and its map of volatile getters. Each Init
 * function takes a StaticSources or VolatileSources bundle of functions; the overloads without one
 * build the host bundle through HostStaticSources or HostVolatileSources, so tests can pass fixed
 * answers. Static values are computed once, when InitStaticParams runs. Volatile getters copy the
 * source functions they need and call them on every evaluation, as EvaluateGetters does. The
 * screen facts come from a cache that CacheScreenFacts fills and CachedScreenFacts reads, both
 * under ScreenMutex.
 */
#include "telemetry/report_params.h"

#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/hardware/opengl_demo.h"
#include "common/hardware/security_software.h"
#include "common/hardware/wifi_ssid.h"
#include "common/nivra_ulex/nivra_ulex.h"
#include "foundation/disk_info.h"
#include "foundation/hash.h"
#include "foundation/machine_id.h"
#include "foundation/platform_helpers.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/system_info.h"
#include "platform/processor_features.h"
#include "platform/system_facts.h"

namespace param {

namespace {

std::string BaseKey() { return ProductEnv::Instance().GetRegistryKey(ComponentType::Other); }
std::string MainClientKey() { return ProductEnv::Instance().GetRegistryKey(ComponentType::PlayHarborEmulator); }

// The advertising id of `kind`, decrypted with the machine id; the machine
// id is not asked for an empty stored id.
std::string DecryptedOaid(int kind, const StaticSources& sources) {
  std::string stored = GetOaidValue(kind);
  if (stored.empty()) return "";
  std::string key = sources.machine_guid();
  if (key.empty()) return "";
  return XxteaDecryptBase64(key, stored);
}

// A REG_QWORD of HKLM's base key as text; "" when absent (read as -2).
std::string StateText(const char* name) {
  // The default -2 goes through uint64_t and back, so an absent value compares equal to -2 and
  // gives ""; a stored value with that same bit pattern also reads as "".
  int64_t v = static_cast<int64_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), name, static_cast<uint64_t>(-2)));
  return v == -2 ? "" : std::to_string(v);
}

std::string Version(ComponentType type) { return ProductEnv::Instance().GetComponentVersion(type); }

std::mutex& ScreenMutex() {
  static std::mutex m;
  return m;
}
std::optional<platform::screen::ScreenFacts>& ScreenCache() {
  static std::optional<platform::screen::ScreenFacts> facts;
  return facts;
}

}  // namespace

int32_t PhysicalMemoryGib(uint64_t installed_kib, uint64_t total_bytes) {
  return MemoryGibOf(installed_kib, total_bytes);
}

int32_t CpuSpecialInstruction(const platform::CpuidSource& cpuid) {
  platform::CpuidRegisters leaf1 = cpuid.Query(1);
  platform::CpuidRegisters leaf7 = cpuid.Query(7);
  int32_t n = 0;
  // Each feature adds its own decimal digit: leaf 1 ECX bits 28, 25 and 22 and leaf 7 EBX bit 5. A
  // CPU with AVX, AVX2 and AES but no MOVBE gives 111.
  if (leaf1.ecx & (1u << 28)) n += 1;
  if (leaf7.ebx & (1u << 5)) n += 10;
  if (leaf1.ecx & (1u << 25)) n += 100;
  if (leaf1.ecx & (1u << 22)) n += 1000;
  return n;
}

void CacheScreenFacts() {
  // The facts are read before the lock is taken, so a slow read doesn't block CachedScreenFacts.
  auto facts = platform::screen::ReadScreenFacts();
  std::lock_guard<std::mutex> lock(ScreenMutex());
  ScreenCache() = facts;
}

std::optional<platform::screen::ScreenFacts> CachedScreenFacts() {
  std::lock_guard<std::mutex> lock(ScreenMutex());
  // Returns a copy, which is nullopt until CacheScreenFacts has stored a value.
  return ScreenCache();
}

StaticSources HostStaticSources() {
  StaticSources s;
  s.hardware_threads = [] { return std::thread::hardware_concurrency(); };
  s.active_processor_count = platform::OnlineProcessorCount;
  s.system_processor_count = platform::ConfiguredProcessorCount;
  s.installed_memory_kib = [] { return platform::InstalledMemoryKiB(); };
  // An unknown total becomes 0.
  s.total_memory_bytes = [] { return platform::TotalMemoryBytes().value_or(0); };
  // Wraps the out-parameter ReadPowerStatus as a source that returns a value.
  s.power = [] {
    PowerStatus status;
    ReadPowerStatus(status);
    return status;
  };
  s.opengl_demo_result = GetOpenglDemoResult;
  s.machine_guid = base::zwyz_guid::GetGuid;
  s.session_id = NewGuidString;
  return s;
}

VolatileSources HostVolatileSources() {
  VolatileSources s;
  // The screen getters see only the cached facts, so they give their fallback texts when
  // CacheScreenFacts has not run.
  s.screen = CachedScreenFacts;
  s.available_memory_bytes = [] { return platform::AvailableMemoryBytes(); };
  // Reads the detector's info as it stands, without the WaitOpenglInfo wait that
  // env_info_facts.cpp uses.
  s.graphics = [] { return GraphicInfoDetector::GetInstance().info(); };
  s.wifi = [] { return WifiSsid(); };
  s.device_id = nivra_ulex::NivraUlex::queryNivraId;
  s.machine_guid = base::zwyz_guid::GetGuid;
  s.vdi_disk_bus_type = [] {
    // Detection runs once per process; each call reads the value that detection left.
    static std::once_flag once;
    std::call_once(once, DetectVdiDiskBusType);
    return VdiDiskBusType();
  };
  s.cpu_special_instruction = [] {
    // A function-local static, so CPUID is queried only on the first call, and the language makes
    // that initialization thread-safe.
    static const int32_t value = CpuSpecialInstruction(platform::CurrentCpuid());
    return value;
  };
  s.security_software_type = GetSecuritySoftwareType;
  return s;
}

void InitStaticParams(ParamMap& params, const StaticSources& sources) {
  params["architecture"] = GetArchitectureName(false);
  params["architecture_machine"] = GetArchitectureName(true);
  params["biz_id"] = "PlayHarbor";
  params["cpu_core_number"] = std::to_string(sources.hardware_threads());
  uint32_t logical = sources.active_processor_count();
  // A count of 0 means unknown, so the system processor count is used instead.
  if (logical == 0) logical = sources.system_processor_count();
  params["logic_cpu_core_number"] = std::to_string(logical);
  params["windows_manufacturer"] =
      ReadRegistryString(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "");
  // machine_guid is called here once; DecryptedOaid makes its own calls for each non-empty stored
  // oaid.
  params["zwyz_guid"] = sources.machine_guid();
  params["locale"] = GetLocaleName();
  params["system_type"] = "windows";
  params["system_version"] = GetOsVersionText();
  params["physical_memory"] =
      std::to_string(PhysicalMemoryGib(sources.installed_memory_kib(), sources.total_memory_bytes()));
  // On the host this draws a new id each time InitStaticParams runs.
  params["session_id"] = sources.session_id();
  params["install_source"] = ReadRegistryString(HKEY_LOCAL_MACHINE, BaseKey(), "InstallSource", "");
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  params["cpu_vendor"] = CpuVendorName(vendor);
  params["cpu_model"] = brand;
  PowerStatus power = sources.power();
  params["laptop"] = power.battery_present ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = "0";
  params["opengl_demo_enable"] = std::to_string(sources.opengl_demo_result());
  // The image type is sent as its numeric value.
  params["image_type"] = std::to_string(static_cast<uint8_t>(ProductEnv::Instance().GetImageType()));
  // Kinds 1, 3, 2 and 4 go to the four oaid keys as written; each is "" when nothing is stored or
  // the machine id is empty.
  params["win_oaid"] = DecryptedOaid(1, sources);
  params["mobile_oaid"] = DecryptedOaid(3, sources);
  params["pc_oaid"] = DecryptedOaid(2, sources);
  params["pc_old_oaid"] = DecryptedOaid(4, sources);
}

// Builds fresh host sources for this one call.
void InitStaticParams(ParamMap& params) { InitStaticParams(params, HostStaticSources()); }

void InitNivraUlexGuid(ParamGetterMap& getters, const VolatileSources& sources) {
  // The id is fetched until the service first gives one, then kept.
  struct DeviceIdCopy {
    std::mutex mutex;
    std::string id;
  };
  // The cache lives in a shared_ptr, so every copy of the getter shares one id and one mutex.
  auto copy = std::make_shared<DeviceIdCopy>();
  auto device_id = sources.device_id;
  getters["nv36"] = [copy, device_id] {
    std::lock_guard<std::mutex> lock(copy->mutex);
    // An empty answer is not kept, so the service is asked again at the next evaluation; the lock
    // stops two threads from fetching at once.
    if (copy->id.empty()) copy->id = device_id();
    return copy->id;
  };
  // guid is the machine-id source itself and is called at each evaluation.
  getters["guid"] = sources.machine_guid;
  // ulex40 and ulex32 are always empty.
  getters["ulex40"] = [] { return std::string(); };
  getters["ulex32"] = [] { return std::string(); };
}

void InitVolatileParams(ParamGetterMap& g, const VolatileSources& s) {
  g["tovimo_version"] = [] { return Version(ComponentType::Tovimo); };
  g["main_version"] = [] { return ProductEnv::Instance().GetMainVersion(); };
  g["kiln_version"] = [] { return Version(ComponentType::PlayHarborBox); };
  g["applet_version"] = [] { return Version(ComponentType::QelvoRuntime); };
  g["velmars_version"] = [] { return Version(ComponentType::PlayHarborEmulator); };
  g["image_version"] = [] { return Version(ComponentType::Image); };
  g["client_type"] = [] {
    int32_t type = GetClientType();
    // A -1 from GetClientType becomes an empty value.
    return type == -1 ? std::string() : std::to_string(type);
  };
  // hyperv_enable and vt_enable read the HKLM values through StateText, so an absent value gives
  // "".
  g["hyperv_enable"] = [] { return StateText("HyperVState"); };
  g["vt_enable"] = [] { return StateText("VtState"); };
  g["media_channel"] = [] { return std::to_string(ProductEnv::Instance().GetChannelId()); };
  // Getters copy the source functions they use, because the map may outlive `s`, which is only a
  // reference.
  auto screen = s.screen;
  g["dpi"] = [screen] {
    std::string stored = ReadRegistryString(HKEY_CURRENT_USER, MainClientKey(), "CurrentDpi", "");
    // A stored CurrentDpi wins. Otherwise the logical dpi is divided by 96 with two decimals, so
    // 144 gives "1.50", and no screen gives "0.00".
    if (!stored.empty()) return stored;
    auto facts = screen();
    return facts ? fmt::format("{:.2f}", facts->logical_dpi / 96.0) : std::string("0.00");
  };
  g["screen_inch"] = [screen] {
    auto facts = screen();
    if (!facts) return std::string("-1");
    // Converts the diagonal from millimetres to inches with one decimal: 344 by 194 mm is about
    // 394.9 mm, which gives "15.5".
    double mm = std::sqrt(double(facts->width_mm) * facts->width_mm + double(facts->height_mm) * facts->height_mm);
    return fmt::format("{:.1f}", mm / 25.4);
  };
  g["resolution"] = [screen] {
    auto facts = screen();
    // A 1920 by 1080 pixel screen gives "1920x1080", and no screen gives "0x0".
    return facts ? fmt::format("{}x{}", facts->width_px, facts->height_px) : std::string("0x0");
  };
  g["imei"] = [] { return std::string(); };
  g["login_openid"] = [] { return std::string(); };
  g["login_type"] = [] { return std::string(); };
  // region is a fixed "CN", and imei, login_openid and login_type are always empty.
  g["region"] = [] { return std::string("CN"); };
  auto memory = s.available_memory_bytes;
  g["memory_avail_phys"] = [memory] {
    auto bytes = memory();
    // Shifting the bytes right by 20 gives whole MiB, so 8589934592 gives "8192MB"; no reading
    // gives "DEFAULT_VALUE".
    return bytes ? fmt::format("{}MB", *bytes >> 20) : std::string("DEFAULT_VALUE");
  };
  auto graphics = s.graphics;
  // Each graphics getter calls the source again, so one evaluation fetches a GraphicInfo once per
  // graphics key.
  g["graphics_type"] = [graphics] { return graphics().opengl_renderer; };
  g["graphics_vendor"] = [graphics] { return graphics().vendor_class; };
  g["opengl_version"] = [graphics] { return graphics().opengl_version; };
  g["graphics_driver_version"] = [graphics] { return graphics().driver_version; };
  g["graphics_driver_publish_date"] = [graphics] { return graphics().driver_publish_date; };
  g["graphics_card_count"] = [graphics] { return std::to_string(graphics().card_count); };
  g["second_graphics_type"] = [graphics] { return graphics().second_renderer; };
  g["second_graphics_vendor"] = [graphics] { return graphics().second_vendor; };
  g["second_graphics_driver_version"] = [graphics] { return graphics().second_driver_version; };
  g["second_graphics_driver_publish_date"] = [graphics] { return graphics().second_driver_publish_date; };
  g["vdi_disc_type"] = [] { return std::to_string(GetVdiImageDiscType()); };
  auto bus = s.vdi_disk_bus_type;
  g["vdi_disk_bus_type"] = [bus] { return std::to_string(bus()); };
  auto cpu = s.cpu_special_instruction;
  g["cpu_special_instruction"] = [cpu] { return std::to_string(cpu()); };
  auto security = s.security_software_type;
  g["security_software_type"] = [security] { return std::to_string(security()); };
  // Adds the nv36, guid, ulex40 and ulex32 getters.
  InitNivraUlexGuid(g, s);
  g["is_system_tray_mode"] = [] {
    // The value is read as signed, so an absent value shows "-1".
    return std::to_string(static_cast<int64_t>(
        ReadRegistryQword(HKEY_CURRENT_USER, MainClientKey(), "is_system_tray_mode", static_cast<uint64_t>(-1))));
  };
  g["image_boot_count"] = [] {
    // The value is unsigned, and an absent one reads as "0"; virtual_engine_type behaves the same
    // way.
    return std::to_string(
        ReadRegistryQword(HKEY_CURRENT_USER, ProductEnv::Instance().GetEnvRegistryKey(), "ImageBootCount", 0));
  };
  g["virtual_engine_type"] = [] {
    return std::to_string(ReadRegistryQword(HKEY_CURRENT_USER, MainClientKey(), "VirtualEngineType", 0));
  };
  auto wifi = s.wifi;
  g["wifi"] = [wifi] { return wifi(); };
}

void InitVolatileParams(ParamGetterMap& getters) { InitVolatileParams(getters, HostVolatileSources()); }

ParamMap EvaluateGetters(const ParamGetterMap& getters) {
  ParamMap values;
  // A getter left empty yields "" and is not called.
  for (const auto& [key, getter] : getters) values[key] = getter ? getter() : std::string();
  return values;
}

}  // namespace param
