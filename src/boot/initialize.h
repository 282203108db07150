// Start-up and shut-down of the installer process.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/process.h"

// Brings the services up in their fixed order; false when another installer
// holds the instance mutex (error code 101 recorded and reported): this
// process must not install. Also false, with the reason on stderr and in
// the log and error code 101, when the machine's registry or a named object
// cannot be used, and with the cancel code after a close request during the
// start-up.
bool Initialize(const std::string& command_line);

// After Initialize: false, as a refusal of Initialize, when the machine's
// shared state failed meanwhile or a close request came.
bool StartupHolds();

// The exit path, in order: end stage, IPC stop, firewall rule removal,
// reporter drain, log end. Runs at most once.
void Uninitialize();

// Writes `id` as "svid" under the product's Env key, HKLM then HKCU.
void SaveSvid(const std::string& id);

// Removes the temporary "install-resources" folder; errors are ignored.
void RemoveInstallResources();

// "PlayHarborInstaller.exe", or "PlayHarborInstaller.exe-<channel>" for the
// download-only action (install_action 1).
std::string InstallerInstanceMutexName(uint64_t channel_id, int32_t install_action);
// Global for every action but 1, where it is global only when elevated.
bool InstallerInstanceMutexGlobal(int32_t install_action, bool elevated);

// Takes the instance mutex; true when another process holds it already
// (or it cannot be made).
bool InstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated);
// The same, telling a mutex that cannot be made (kFailed, why in *error)
// from one that another process holds (kExists).
NamedMutexOutcome TakeInstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated,
                                             std::string* error);
bool ReleaseInstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated);

// The program: start-up, the front end's run, the exit path. Returns the
// run's error code, also after a refusal of the start-up.
int WinMain(const std::string& command_line);
