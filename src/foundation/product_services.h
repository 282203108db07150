// The few product-environment and machine services the installer core asks
// for, in one place: the install root, folders, registry keys and versions
// of the product, the own executable, elevation and the machine id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace product {

// Sets up the product environment for "PlayHarbor" (once).
void InitEnvironment();

// Full path of the running executable (host path) and its base name
// without extension.
std::string ExePath();
std::string ExeBaseName();

// "x64" style architecture name.
std::string ArchitectureName();

bool IsElevated();

// 32 lower-case hex digits shared by the machine's processes.
std::string MachineGuid();

// Product data folder (Windows path; created when missing).
std::string DataDirectory();
// The user data folder (Windows path), known before the environment is set
// up: it reads no registry.
std::string UserDataRoot();
// The user data "db" folder (Windows path; created when missing).
std::string DbDirectory();
// The product's temporary "install-resources" folder (Windows path).
std::string InstallResourcesDirectory();
// Main client folder (created when missing) and its launcher.
std::string LauncherPath();
// Main client's current version folder.
std::string MainClientVersionDirectory();

// HKLM/HKCU product base key and its "Env" sub-key.
std::string BaseRegistryKey();
std::string EnvRegistryKey();
// Registry key of a component type (1: the main client).
std::string ComponentRegistryKey(int32_t component_type);

bool IsInstalled();
std::string MainVersion();
std::optional<uint32_t> SupplyId();

// The program's four-number file version, "1.0.0.0" when unknown.
std::string FileVersion();

}  // namespace product
