/*
 * Thin wrappers that give the installer core the product environment and a few machine facts. Each
 * environment call goes through Env(), which sets up the process-wide MultiInst for "PlayHarbor"
 * on first use, so callers need no set-up call first. UserDataRoot is the exception: it works the
 * root out from GetCachedExePath and the product name, without touching the environment or the
 * registry.
 */
#include "foundation/product_services.h"

#include <filesystem>

#include "foundation/product_env.h"
#include "foundation/system_info.h"
#include "foundation/platform_helpers.h"
#include "platform/winpath.h"

#include "foundation/machine_id.h"

namespace product {
namespace {

constexpr const char* kProductName = "PlayHarbor";

// The environment, set up on first use when start-up has not done it yet.
MultiInst& Env() {
  MultiInst& env = MultiInst::Instance();
  // Init only runs while the object is uninitialised, and Init itself also ignores a repeat call.
  if (!env.initialized()) env.Init(kProductName);
  return env;
}

}  // namespace

void InitEnvironment() { Env(); }

std::string ExePath() { return GetExePath(); }

std::string ExeBaseName() { return GetExeBaseName(); }

std::string ArchitectureName() { return GetArchitectureName(false); }

bool IsElevated() { return IsProcessElevated(); }

std::string MachineGuid() { return base::zwyz_guid::GetGuid(); }

std::string DataDirectory() { return Env().GetDataDirectory(); }

// Does not go through Env(), so it neither initialises the environment nor reads the registry.
std::string UserDataRoot() { return UserDataRootOf(kProductName, GetCachedExePath()); }

std::string DbDirectory() { return Env().GetUserDataDirectory(UserDataDirectory::Db, true); }

std::string InstallResourcesDirectory() {
  return Env().GetTempDirectory(TempDirectory::InstallResources);
}

std::string LauncherPath() {
  // Passing true creates the emulator folder when it is missing before the launcher name is
  // joined; the launcher file itself is not checked.
  return platform::winpath::Join(Env().GetComponentDirectory(ComponentType::PlayHarborEmulator, true),
                                 "PlayHarborLauncher.exe");
}

std::string MainClientVersionDirectory() {
  return Env().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, false);
}

std::string BaseRegistryKey() { return Env().registry_key(); }
std::string EnvRegistryKey() { return Env().GetEnvRegistryKey(); }

std::string ComponentRegistryKey(int32_t component_type) {
  // The integer is cast without a range check; a value outside the component table gives an empty
  // key from GetRegistryKey.
  return Env().GetRegistryKey(static_cast<ComponentType>(component_type));
}

bool IsInstalled() { return Env().IsInstalled(); }
std::string MainVersion() { return Env().GetMainVersion(); }
std::optional<uint32_t> SupplyId() { return GetSupplyId(); }

std::string FileVersion() {
  std::string version = GetFileVersionString(ExePath());
  return version.empty() ? "1.0.0.0" : version;
}

}  // namespace product
