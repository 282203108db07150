#include "boot/env_info_sources.h"

#include "boot/product_services.h"
#include "network/env_info.h"
#include "tool/client_switches.h"

void InstallEnvInfoSources() {
  network::EnvInfoSources sources;
  sources.pre_download_switch = GetPreDownloadSwitch;
  sources.device_guid = product::MachineGuid;
  network::SetEnvInfoSources(std::move(sources));
}
