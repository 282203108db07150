// The product's place in the shell: the ".apk" association, the
// "PlayHarbor" URL protocol, and the desktop and start-menu links that start
// the launcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/registry.h"

inline constexpr const char kApkProgId[] = "Velmars.apk";
inline constexpr const char kLauncherName[] = "PlayHarborLauncher.exe";
inline constexpr const char kProductLinkName[] = "科文掌玩云舟-畅玩手机游戏";
inline constexpr const char kDesktopLinkMark[] = "pcbcc.sdk.desktop_link.mark";
inline constexpr const char kRenamedLinkSuffix[] = "-手机版";

// Link kinds, passed to the launcher as "from".
inline constexpr int kDesktopLinkKind = 2;
inline constexpr int kStartMenuLinkKind = 4;

// One shortcut to create. link_path is a bare file name until a folder is
// chosen, then the full Windows path.
struct LinkRecord {
  std::string target;
  std::string link_path;
  std::string arguments;
  std::string description;
  std::string icon_location;
};

// "PlayHarborLauncher.exe" in the main client's folder (created when
// missing).
std::string GetLauncherPath();

// HKCR-style ".apk" association in HKCU then HKLM Software\Classes; only
// for client types 0 and 2 (false otherwise, nothing written). True when
// every write succeeded.
bool RegisterApkAssociation();
// Writes `prog_id` as the default value of Software\Classes\.apk in `hive`
// unless it holds exactly that already (then true, unchanged); sets
// *changed when it wrote.
bool SetApkProgId(HKEY hive, const std::string& prog_id, bool* changed);
// "\"<launcher>\" --from \"13\" --launch-proc-name \"PlayHarbor.exe\"
// --local-install \"%1\" ".
std::string BuildApkOpenCommand();
// "apk.ico" in the main client's folder.
std::string GetApkIconPath();
// How many times an association change was announced to the shell in this
// process (the shell's change notification has no counterpart here).
int AssociationChangeNotifications();

// The six HKEY_CLASSES_ROOT writes of a URL protocol; true when all
// succeeded. Every write is attempted.
bool RegisterUrlProtocol(const std::string& scheme, const std::string& description, const std::string& program);
// Removes the key RegisterUrlProtocol wrote, with everything below it; true
// when it is gone.
bool RemoveUrlProtocol(const std::string& scheme);

// Creates a link in a folder; the flag is unused (always false here).
using LinkCreator = std::function<bool(LinkRecord&, bool)>;
// Builds the launcher link of `kind` and returns creator's result. For a
// desktop link the name comes from GetShortcutName and is saved as LastLnk
// first, whatever the outcome.
bool MakeLauncherLink(const LinkCreator& creator, int kind);
// Place the record's file name in the desktop / common start-menu folder:
// where a file or folder that is not a product link holds the name, the
// link goes to "<stem>-手机版<ext>" instead (replacing what is there).
bool CreateDesktopLink(LinkRecord& record, bool unused);
bool CreateStartMenuLink(LinkRecord& record, bool unused);
// Creates the desktop link and sets the desktop-link mark when it worked.
void CreateDesktopLinkOnce();
// Writes the link file; true when it was saved.
bool CreateShellLink(const LinkRecord& record);
// True when `link_path` is a shell link whose target contains "PlayHarbor"
// (case-sensitive); false on any failure.
bool IsProductLink(const std::string& link_path);

// The desktop link's display name for the client type (4: "百川仓：小游戏盒子",
// else the product name).
std::string GetShortcutName();
// Writes LastLnk (HKCU <Env key>\Values).
bool SaveLastLnk(const std::string& name);
