// The report parameters that the analytics SDK adds to every event: the
// static ones, computed once at start-up, and the volatile ones, getters
// evaluated at each event. Both are pure functions of their sources, so
// tests give fixed answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/hardware/graphic_info_detector.h"
#include "common/hardware/power_status.h"
#include "platform/cpuid_source.h"
#include "platform/screen.h"
#include "telemetry/reporter.h"

namespace param {

using ParamMap = velmars_report::ParamMap;
using ParamGetterMap = velmars_report::ParamGetterMap;

// What the static parameters ask of the machine.
struct StaticSources {
  std::function<uint32_t()> hardware_threads;        // the thread library's count
  std::function<uint32_t()> active_processor_count;  // 0 when unknown
  std::function<uint32_t()> system_processor_count;  // the fallback
  std::function<uint64_t()> installed_memory_kib;    // 0 when unknown
  std::function<uint64_t()> total_memory_bytes;
  std::function<PowerStatus()> power;
  std::function<int64_t()> opengl_demo_result;
  std::function<std::string()> machine_guid;
  std::function<std::string()> session_id;
};
StaticSources HostStaticSources();

// What the volatile parameters ask of the machine.
struct VolatileSources {
  std::function<std::optional<platform::screen::ScreenFacts>()> screen;  // nullopt: no display
  std::function<std::optional<uint64_t>()> available_memory_bytes;
  std::function<GraphicInfo()> graphics;
  std::function<std::string()> wifi;
  std::function<std::string()> device_id;  // "" while the service gives none
  std::function<std::string()> machine_guid;
  std::function<int32_t()> vdi_disk_bus_type;
  std::function<int32_t()> cpu_special_instruction;
  std::function<int64_t()> security_software_type;
};
// The host: the screen as read once at start-up (CacheScreenFacts), the
// CPU features and the bus type computed once per process.
VolatileSources HostVolatileSources();

// Reads the screen facts over a short-lived X connection and keeps them for
// the dpi, screen_inch and resolution parameters. Called once at start-up.
void CacheScreenFacts();
std::optional<platform::screen::ScreenFacts> CachedScreenFacts();

// Whole GiB: installed KiB >> 20, else the total rounded up.
int32_t PhysicalMemoryGib(uint64_t installed_kib, uint64_t total_bytes);
// 1 AVX + 10 AVX2 + 100 AES + 1000 MOVBE.
int32_t CpuSpecialInstruction(const platform::CpuidSource& cpuid);

// The 24 static parameters.
void InitStaticParams(ParamMap& params, const StaticSources& sources);
void InitStaticParams(ParamMap& params);

// The 36 volatile getters, and the 4 id getters through InitNivraUlexGuid.
void InitVolatileParams(ParamGetterMap& getters, const VolatileSources& sources);
void InitVolatileParams(ParamGetterMap& getters);
void InitNivraUlexGuid(ParamGetterMap& getters, const VolatileSources& sources);

// Every getter's value.
ParamMap EvaluateGetters(const ParamGetterMap& getters);

}  // namespace param
