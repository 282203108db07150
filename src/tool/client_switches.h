// Switches the store client reads from the product's settings key, and the
// built-in defaults behind them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

inline constexpr const char kAutoStartSwitchMark[] = "bugfix.switch.autostart.mark";

// Defaults of the switches (AppStoreAutoStartSwitch, VelmarsAutoStartSwitch).
const std::map<std::string, uint64_t>& SwitchDefaults();
// Defaults of the store client's settings (15 rows).
const std::map<std::string, uint64_t>& SettingDefaults();

// HKLM settings key "AppStoreAutoStartSwitch" (low 32 bits); 1 when absent
// or not a REG_QWORD.
int32_t GetAppStoreAutoStartSwitch();
// Sets the auto-start mark the first time, then writes 1 when `on` is 1,
// else 0.
void SetAppStoreAutoStartSwitch(int on);
// HKCU settings key "PreDownloadSwitch" (low 32 bits); 1 when absent or not
// a REG_QWORD.
int32_t GetPreDownloadSwitch();
