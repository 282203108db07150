// Start-up and shut-down of the installer process.
#pragma once

#include <cstdint>
#include <string>

// Brings the services up in their fixed order; false when another installer
// holds the instance mutex (error code 101 recorded and reported): this
// process must not install.
bool Initialize(const std::string& command_line);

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

// Takes the instance mutex; true when another process holds it already.
bool InstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated);
bool ReleaseInstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated);

// The program: start-up, the front end's run, the exit path. Returns the
// exit code (0 after a refusal, else the run's error code).
int WinMain(const std::string& command_line);
