/*
 * Builds the environment record sent with gateway requests. InitEnvInfo computes the hardware,
 * locale and drive part once per process, and GetEnvInfo copies it and adds versions, client
 * state, source-provided facts and install time on every call. Sources installed by
 * SetEnvInfoSources sit behind one mutex and are copied out before use, so they are called without
 * the lock held. On Windows 7 with CPU virtualization support, the VT state comes from
 * QueryVtSupport. It probes once per VtProbeState through the backend chosen with
 * SetVtProbeBackend, or through the NoDriverBackend default.
 */
#include "network/env_info.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

#include "foundation/disk_info.h"
#include "foundation/platform_helpers.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/system_info.h"
#include "platform/file_birth_time.h"
#include "platform/winpath.h"

namespace network {
namespace {

// The driver request value belongs to the product's driver.
constexpr uint32_t kAnswerOn = 0x2000;
constexpr uint32_t kAnswerOff = 0x1000;

std::mutex& SourcesMutex() {
  static std::mutex mutex;
  return mutex;
}

EnvInfoSources& Sources() {
  static EnvInfoSources sources;
  return sources;
}

// An unset std::function gives the fallback instead of throwing bad_function_call.
template <typename T>
T Call(const std::function<T()>& source, T fallback) {
  return source ? source() : fallback;
}

// Atomic so that SetVtProbeBackend may run while another thread builds a record; null means the
// default backend.
std::atomic<VtProbeBackend*>& ChosenBackend() {
  static std::atomic<VtProbeBackend*> backend{nullptr};
  return backend;
}

// Because StartService always returns false, QueryVtSupport on this backend removes any leftover
// service and stops at -1 without asking the driver.
class NoDriverBackend : public VtProbeBackend {
 public:
  std::string DriverFolder() override {
    return ProductEnv::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true);
  }
  void RemoveService() override { RemoveGetVtService(); }
  // Kernel-driver services do not exist on this platform.
  bool StartService(const std::string&) override { return false; }
  std::optional<uint32_t> AskDriver() override { return std::nullopt; }
  void WriteVtState(int32_t) override {}
};

// The install root's creation time as the Windows program computed it: the
// UTC calendar fields read as local time, minus the standard time-zone bias.
uint64_t InstallTime() {
  // Every missing step (no install path, no host path, no birth time, failed conversion) gives 0
  // rather than an error.
  std::string root = ProductEnv::Instance().GetInstallPath(false);
  if (root.empty()) return 0;
  std::optional<std::filesystem::path> host = platform::winpath::ToHost(root);
  if (!host) return 0;
  std::optional<int64_t> born = platform::FileBirthTime(*host);
  if (!born) return 0;
  std::time_t t = static_cast<std::time_t>(*born);
  std::tm fields{};
  if (!gmtime_r(&t, &fields)) return 0;
  // With -1, mktime decides daylight saving for that date from the zone rules. In a zone without
  // daylight saving the two shifts cancel. For example, at UTC+8 a root born at 0 is read as local
  // midnight, mktime gives -28800, and subtracting timezone (-28800) gives 0 back. Where daylight
  // saving applies on that date, the result differs from the birth time by that offset.
  fields.tm_isdst = -1;
  // tzset sets the global timezone from the process's zone settings before it is read below.
  tzset();
  std::time_t as_local = std::mktime(&fields);
  if (as_local == static_cast<std::time_t>(-1)) return 0;
  // `timezone` is seconds west of UTC, which is the Windows bias in seconds.
  return static_cast<uint64_t>(as_local - timezone);
}

}  // namespace

void to_json(nlohmann::json& j, const EnvInfo& e) {
  j = nlohmann::json{
      {"client_type", e.client_type},
      {"oem_type", e.oem_type},
      {"cpu_core_number", e.cpu_core_number},
      {"physical_memory", e.physical_memory},
      {"is_auto_pre_download", e.is_auto_pre_download},
      {"is_open_market", e.is_open_market},
      {"vt_state", e.vt_state},
      {"hyperv_state", e.hyperv_state},
      {"kiln_version", e.kiln_version},
      {"velmars_version", e.velmars_version},
      {"architecture", e.architecture},
      {"architecture_machine", e.architecture_machine},
      {"cpu_vendor", e.cpu_vendor},
      {"cpu_model", e.cpu_model},
      {"graphics_model", e.graphics_model},
      {"graphics_vendor", e.graphics_vendor},
      {"guid", e.guid},
      {"image_version", e.image_version},
      {"locale", e.locale},
      {"login_openid", e.login_openid},
      {"login_type", e.login_type},
      {"main_version", e.main_version},
      {"media_channel", e.media_channel},
      {"nivra", e.nivra},
      {"region", e.region},
      {"system_version", e.system_version},
      {"max_disk_size", e.max_disk_size},
      {"bcc_install_time", e.bcc_install_time},
      {"bcc_open_time", e.bcc_open_time},
      {"is_support_hyperv", e.is_support_hyperv},
  };
}

// New sources take effect on the next GetEnvInfo call; records already built keep their values.
void SetEnvInfoSources(EnvInfoSources sources) {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  Sources() = std::move(sources);
}

VtProbeBackend& DefaultVtProbeBackend() {
  static NoDriverBackend backend;
  return backend;
}

void SetVtProbeBackend(VtProbeBackend* backend) { ChosenBackend().store(backend); }

VtProbeState& ProcessVtProbeState() {
  static VtProbeState state;
  return state;
}

int32_t QueryVtSupport(VtProbeState& probe, VtProbeBackend& backend) {
  std::lock_guard<std::mutex> lock(probe.mutex);
  // Any state other than -2 is final, so a process probes at most once, even when that probe ended
  // at -1.
  if (probe.state != -2) return probe.state;
  // Setting -1 before the work means every early return below leaves -1 as the answer and no later
  // call retries.
  probe.state = -1;
  std::string folder = backend.DriverFolder();
  if (folder.empty()) return -1;
  std::string driver = platform::winpath::Join(folder, "cpuinfo_signed.sys");
  ScopedPrivilege debug("SeDebugPrivilege");
  SetPrivilege(true, "SeDebugPrivilege");
  // Removing first clears a service left by an earlier run, so StartService begins from nothing.
  backend.RemoveService();
  if (!backend.StartService(driver)) return probe.state;
  std::optional<uint32_t> answer = backend.AskDriver();
  if (!answer) return probe.state;  // the service stays until the next probe removes it
  // An answer other than the two known values leaves -1, which is still written and followed by
  // removal of the service.
  if (*answer == kAnswerOn) probe.state = 1;
  if (*answer == kAnswerOff) probe.state = 0;
  backend.WriteVtState(probe.state);
  backend.RemoveService();
  return probe.state;
}

const EnvInfo& InitEnvInfo() {
  // A function-local static is initialized once and thread-safely, so hardware or locale changes
  // during the run are not seen.
  static const EnvInfo once = [] {
    EnvInfo e;
    HardwareSummary hw = BuildHardwareSummary();
    e.cpu_core_number = hw.logical_processors;
    e.physical_memory = hw.memory_gib;
    e.architecture = hw.architecture;
    e.architecture_machine = hw.architecture_machine;
    e.cpu_vendor = hw.cpu_vendor;
    e.cpu_model = hw.cpu_model;
    e.system_version = hw.system_version;
    e.locale = GetLocaleName();
    e.max_disk_size = FindLargestFreeDrive().free;
    return e;
  }();
  return once;
}

EnvInfo GetEnvInfo() {
  // Copies the shared record, so the per-call fields below never touch it and each caller owns its
  // result.
  EnvInfo e = InitEnvInfo();
  ProductEnv& env = ProductEnv::Instance();
  e.kiln_version = env.GetComponentVersion(ComponentType::PlayHarborBox);
  e.velmars_version = env.GetComponentVersion(ComponentType::PlayHarborEmulator);
  e.client_type = GetClientType();
  e.oem_type = 0;
  e.hyperv_state = IsHyperVPresent();
  e.image_version = env.GetComponentVersion(ComponentType::Image);
  e.main_version = env.GetMainVersion();
  e.media_channel = std::to_string(env.GetChannelId());
  // Outside Windows 7, GetVtState supplies the state. On 7 it stays 0 unless the CPU reports
  // support (1), and only then is the driver probe run.
  if (!IsWindows7()) {
    e.vt_state = GetVtState();
  } else {
    e.vt_state = 0;
    if (GetCpuVirtualizationSupport() == 1) {
      VtProbeBackend* backend = ChosenBackend().load();
      e.vt_state = QueryVtSupport(ProcessVtProbeState(), backend ? *backend : DefaultVtProbeBackend());
    }
  }
  // The login fields are always sent empty, whatever the once-computed record held.
  e.login_openid.clear();
  e.login_type.clear();
  EnvInfoSources sources;
  {
    std::lock_guard<std::mutex> lock(SourcesMutex());
    sources = Sources();
  }
  // Read here rather than once, so that a record built before start-up
  // installed the sources does not keep them empty for the whole run.
  e.graphics_model = Call<std::string>(sources.graphics_model, "");
  e.graphics_vendor = Call<std::string>(sources.graphics_vendor, "");
  e.guid = Call<std::string>(sources.device_guid, "");
  e.nivra = Call<std::string>(sources.device_id, "");
  e.region = GetLocaleCountryName();
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  std::transform(e.region.begin(), e.region.end(), e.region.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  e.is_auto_pre_download = Call<int32_t>(sources.pre_download_switch, 0);
  // 1 only while a process of that name is running at the moment the record is built.
  e.is_open_market = FindProcessIdByName("PlayHarbor.exe") != 0 ? 1 : 0;
  e.bcc_install_time = InstallTime();
  e.bcc_open_time = GetAppStoreLaunchTime();
  return e;
}

}  // namespace network
