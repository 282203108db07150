/*
 * Fills network::EnvInfoSources with five functions from the telemetry and switch modules, then
 * hands the whole set to the network layer in one call.
 */
#include "boot/env_info_sources.h"

#include "network/env_info.h"
#include "telemetry/env_info_facts.h"
#include "tool/client_switches.h"

void InstallEnvInfoSources() {
  network::EnvInfoSources sources;
  sources.graphics_model = EnvInfoGraphicsModel;
  sources.graphics_vendor = EnvInfoGraphicsVendor;
  sources.device_guid = EnvInfoDeviceGuid;
  sources.device_id = EnvInfoDeviceId;
  sources.pre_download_switch = GetPreDownloadSwitch;
  network::SetEnvInfoSources(std::move(sources));
}
