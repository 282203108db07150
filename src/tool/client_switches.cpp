/*
 * Reads and writes the store client's on/off switches as REG_QWORD values under the product's
 * settings key. When a value is read and is not there, the default comes from the built-in tables.
 * The auto-start switch lives under HKEY_LOCAL_MACHINE and the pre-download switch under
 * HKEY_CURRENT_USER, both at the same key path.
 */
#include "tool/client_switches.h"

#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"

const std::map<std::string, uint64_t>& SwitchDefaults() {
  // A function-local static is built once, on the first call, and lives for the whole program, so
  // the returned reference never dangles.
  static const std::map<std::string, uint64_t> kDefaults = {{"AppStoreAutoStartSwitch", 1},
                                                            {"VelmarsAutoStartSwitch", 1}};
  return kDefaults;
}

const std::map<std::string, uint64_t>& SettingDefaults() {
  static const std::map<std::string, uint64_t> kDefaults = {
      {"VelmarsUpgradeOption", 1},       {"NotificationOption", 1},
      {"AppStoreCloseOption", 0},        {"BossKey", 0},
      {"AiHotKeyOption", 1},             {"AiDocSeekerHotKeyOption", 0},
      {"BossKeyHideTaskbarTray", 0},     {"CreateAppShortcut", 1},
      {"AutoSilentUpdate", 1},           {"AppNotification", 1},
      {"DefaultReplaceLocalApk", 1},     {"PreDownloadSwitch", 1},
      {"PermanentlyQuitAiAssistant", 0}, {"EnableOpenVfsOnMarketStart", 0},
      {"AiDocSeekerEnableAiSearch", 0},
  };
  return kDefaults;
}

int32_t GetAppStoreAutoStartSwitch() {
  uint64_t value = ReadRegistryQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetSettingsRegistryKey(),
                                     "AppStoreAutoStartSwitch", SwitchDefaults().at("AppStoreAutoStartSwitch"));
  // Only the low 32 bits count: a stored 0x100000001 reads as 1, and 0xFFFFFFFF reads as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void SetAppStoreAutoStartSwitch(int on) {
  RegistryMark mark(kAutoStartSwitchMark);
  // The mark is set before the first write, so it is present from the first time this function
  // stores the switch.
  if (!mark.IsSet()) mark.Set();
  // Any `on` other than exactly 1, such as 2 or -1, stores 0.
  WriteRegistryQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetSettingsRegistryKey(), "AppStoreAutoStartSwitch",
                     on == 1 ? 1 : 0);
}

int32_t GetPreDownloadSwitch() {
  uint64_t value = ReadRegistryQword(HKEY_CURRENT_USER, MultiInst::Instance().GetSettingsRegistryKey(),
                                     "PreDownloadSwitch", SettingDefaults().at("PreDownloadSwitch"));
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}
