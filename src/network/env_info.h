// The request environment record: what the gateway is told about this
// machine with every client-update, app-information and app-detail request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace network {

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string kiln_version;
  std::string velmars_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string nivra;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t bcc_install_time = 0;
  uint64_t bcc_open_time = 0;
  int32_t is_support_hyperv = 1;
};

// All 30 keys; int32 fields as integers, the uint64 fields as unsigned.
void to_json(nlohmann::json& j, const EnvInfo& info);

// Facts owned by subsystems above the network layer (graphics detector,
// device-id module, the install core's pre-download switch). Start-up
// installs them (InstallEnvInfoSources in boot/env_info_sources.h); an unset
// source gives the record's default. Every source is called each time a
// record is built, so a source keeps what is costly to compute itself.
struct EnvInfoSources {
  std::function<std::string()> graphics_model;
  std::function<std::string()> graphics_vendor;
  std::function<std::string()> device_guid;  // the device-id module's machine id
  std::function<std::string()> device_id;    // the device-id module's device id
  std::function<int32_t()> pre_download_switch;
};
void SetEnvInfoSources(EnvInfoSources sources);

// The VT probe through the product's kernel driver, on Windows 7 only.
class VtProbeBackend {
 public:
  virtual ~VtProbeBackend() = default;
  // Folder of the main client's current version (created); "" when unknown.
  virtual std::string DriverFolder() = 0;
  // Removes a "GET_VT" service left from an earlier run.
  virtual void RemoveService() = 0;
  // Creates (or opens) and starts the "GET_VT" service for the driver file;
  // false when it cannot run.
  virtual bool StartService(const std::string& driver_path) = 0;
  // Sends control code 0x222000 to the driver's device; the 4-byte answer,
  // nullopt when the device cannot be opened.
  virtual std::optional<uint32_t> AskDriver() = 0;
  // Stores the probed state (registry value "VtState").
  virtual void WriteVtState(int32_t state) = 0;
};

// This machine's backend: no kernel-driver services exist here, so the
// probe always ends unknown (-1).
VtProbeBackend& DefaultVtProbeBackend();

// The process-wide probe state: -2 before the first probe, then -1, 0 or 1.
struct VtProbeState {
  std::mutex mutex;
  int32_t state = -2;
};
VtProbeState& ProcessVtProbeState();

// The backend GetEnvInfo probes with (the default one unless replaced;
// `backend` must outlive its use; nullptr restores the default).
void SetVtProbeBackend(VtProbeBackend* backend);

// Probes at most once per state (under its mutex): 1 on, 0 off, -1 unknown.
int32_t QueryVtSupport(VtProbeState& state, VtProbeBackend& backend = DefaultVtProbeBackend());

// The once-computed part (hardware, locale, largest drive), built on first
// use.
const EnvInfo& InitEnvInfo();

// A new record: the once-computed part plus what is read per request.
EnvInfo GetEnvInfo();

}  // namespace network
