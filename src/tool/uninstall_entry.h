// The product's entry in the system's list of installed programs, written
// together with the "PlayHarbor" URL protocol.
#pragma once

#include <string>

inline constexpr const char kUninstallKeyFormat[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}";
inline constexpr const char kPublisher[] = "科文科技有限公司";

// Writes the engine entry ("Velmars-ms", uninstall-entry 1) when `engine`,
// else the product entry ("PlayHarbor", uninstall-entry 2), then registers
// the URL protocol for the launcher. Failures are ignored.
void RegisterUninstallEntry(const std::string& version, bool engine);
// Removes what RegisterUninstallEntry(..., engine) wrote: the entry's key
// and the URL protocol. True when both are gone.
bool RemoveUninstallEntry(bool engine);

// Writes DisplayIcon, DisplayName, DisplayVersion, Publisher and
// UninstallString (in that order, each attempted) under the HKLM uninstall
// key of `entry_name`; true when all five were written.
bool WriteUninstallEntry(const std::string& entry_name, const std::string& uninstall_string,
                         const std::string& display_icon, const std::string& display_name,
                         const std::string& display_version, const std::string& publisher);
