// Start and stop of the installer's IPC receiver.
#pragma once

#include <cstdint>

inline constexpr int32_t kClientTypeInstaller = 10008;
inline constexpr int32_t kClientTypeInstallerDownloader = 10011;

// Starts receiving as `client_type` (once per process).
void StartIpcReceiver(int32_t client_type);
// Stops receiving and saves the statistics (once per process).
void StopIpcReceiver();
