/*
 * Writes and removes the product's or the engine's entry under the HKLM uninstall key, and with it
 * the URL protocol that starts the launcher. The engine flag picks the entry name, the display
 * name and the uninstall-entry value passed to the uninstaller. Both cases use the same main
 * client folder.
 */
#include "tool/uninstall_entry.h"

#include <fmt/format.h>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/winpath.h"
#include "tool/shell_integration.h"

namespace {

constexpr char kUrlProtocolScheme[] = "PlayHarbor";

std::string EntryName(bool engine) { return engine ? "Velmars-ms" : "PlayHarbor"; }

}  // namespace

void RegisterUninstallEntry(const std::string& version, bool engine) {
  std::string folder = MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator, true);
  std::string uninstaller = platform::winpath::Join(folder, "Uninstall.exe");
  // For the engine this gives "<folder>\Uninstall.exe" --oem-uninstall=0 --uninstall-entry=1; the
  // product gets 2.
  std::string uninstall_string =
      fmt::format("\"{}\" --{}={} --{}={}", uninstaller, "oem-uninstall", 0, "uninstall-entry", engine ? 1 : 2);
  // The uninstaller path doubles as DisplayIcon, and the result is not checked.
  WriteUninstallEntry(EntryName(engine), uninstall_string, uninstaller,
                      engine ? "科文百川仓-移动应用引擎" : "科文掌玩云舟", version, kPublisher);
  std::string launcher = platform::winpath::Join(folder, kLauncherName);
  // Both entries register the same scheme, so removing either entry also removes the protocol.
  RegisterUrlProtocol(kUrlProtocolScheme, "Velmars class", launcher);
}

bool RemoveUninstallEntry(bool engine) {
  // Each in one transaction: a run stopped halfway leaves a key whole or not at all.
  const std::string key = fmt::format(kUninstallKeyFormat, EntryName(engine));
  // The entry key is deleted first and its result held, so the protocol removal runs even when
  // this fails.
  const bool entry = DeleteRegistryTreeKeeping(HKEY_LOCAL_MACHINE, key, {});
  return RemoveUrlProtocol(kUrlProtocolScheme) && entry;
}

bool WriteUninstallEntry(const std::string& entry_name, const std::string& uninstall_string,
                         const std::string& display_icon, const std::string& display_name,
                         const std::string& display_version, const std::string& publisher) {
  std::string key = fmt::format(kUninstallKeyFormat, entry_name);
  bool ok = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayIcon", display_icon);
  ok = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayName", display_name) && ok;
  ok = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayVersion", display_version) && ok;
  ok = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "Publisher", publisher) && ok;
  ok = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "UninstallString", uninstall_string) && ok;
  return ok;
}
