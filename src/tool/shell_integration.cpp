/*
 * Registers the product with the Windows shell: the .apk association and its open verbs, a URL
 * protocol, and launcher shortcuts on the desktop and in the common start menu. The icon and the
 * open command point at files in the main client's component folder. Registry writes are chained
 * so that every write is attempted and any single failure turns the result false. A desktop link
 * saves its name before it is created, and only a successful creation sets the registry mark.
 */
#include "tool/shell_integration.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "foundation/probes.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/strings.h"
#include "platform/shell_link.h"
#include "platform/winpath.h"

namespace {

constexpr char kApkKey[] = "Software\\Classes\\.apk";
constexpr char kProgIdKey[] = "Software\\Classes\\Velmars.apk";
constexpr char kSecondVerb[] = "使用科文百川仓打开";

// Counts changes of the .apk default value; raised at most once per RegisterApkAssociation call.
std::atomic<int> g_association_notifications{0};

std::string MainClientFolder() {
  return MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator, true);
}

// The folder (from `csidl`) joined with the record's file name.
bool CreateLinkIn(int csidl, LinkRecord& record) {
  std::string folder = GetSpecialFolderPath(csidl);
  if (folder.empty()) return false;
  // Only the file name of link_path is kept, so a record that already holds a full path is
  // re-rooted in this folder.
  record.link_path = platform::winpath::Join(folder, platform::winpath::FileName(record.link_path));
  auto host = platform::winpath::ToHost(record.link_path);
  if (!host) return false;
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link at the name still counts as
  // existing.
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(*host, ec));
  // A product link at the name is overwritten in place; anything else keeps its name, and the new
  // link takes a suffixed one, e.g. "Game.lnk" becomes "Game<suffix>.lnk".
  if (exists && !ec && !IsProductLink(record.link_path)) {
    std::string name = platform::winpath::FileName(record.link_path);
    std::string ext = platform::winpath::Extension(name);
    std::string stem = name.substr(0, name.size() - ext.size());
    record.link_path = platform::winpath::Join(folder, stem + kRenamedLinkSuffix + ext);
    // Whatever already sits at the suffixed name is removed first; its error is ignored.
    if (auto renamed = platform::winpath::ToHost(record.link_path)) std::filesystem::remove_all(*renamed, ec);
  }
  return CreateShellLink(record);
}

}  // namespace

std::string GetLauncherPath() { return platform::winpath::Join(MainClientFolder(), kLauncherName); }

std::string GetApkIconPath() { return platform::winpath::Join(MainClientFolder(), "apk.ico"); }

std::string BuildApkOpenCommand() {
  // Quoted: a launcher under "Program Files" must reach the shell as one
  // program path.
  return fmt::format("\"{}\" {}", GetLauncherPath(),
                     BuildCommandLine({{"from", "13"}, {"launch-proc-name", "PlayHarbor.exe"}, {"local-install", "%1"}}));
}

int AssociationChangeNotifications() { return g_association_notifications.load(); }

bool SetApkProgId(HKEY hive, const std::string& prog_id, bool* changed) {
  if (ReadRegistryString(hive, kApkKey, "", "DEFAULT_VALUE") == prog_id) return true;
  bool ok = WriteRegistryString(hive, kApkKey, "", prog_id);
  if (changed) *changed = true;
  return ok;
}

bool RegisterApkAssociation() {
  int32_t client_type = GetClientType();
  if (client_type != 0 && client_type != 2) return false;
  bool changed = false;
  bool ok = SetApkProgId(HKEY_CURRENT_USER, kApkProgId, &changed);
  // ok is the right operand of &&, so the HKLM write still runs after an HKCU failure.
  ok = SetApkProgId(HKEY_LOCAL_MACHINE, kApkProgId, &changed) && ok;
  const std::string icon = GetApkIconPath();
  const std::string command = BuildApkOpenCommand();
  const std::string icon_key = std::string(kProgIdKey) + "\\DefaultIcon";
  const std::string open_key = std::string(kProgIdKey) + "\\shell\\open\\command";
  const std::string verb_key = fmt::format("{}\\shell\\{}\\command", kProgIdKey, kSecondVerb);
  // Each of the three values goes to both hives; with ok kept last, every write is attempted.
  for (const auto& [key, value] : {std::pair{icon_key, icon}, std::pair{open_key, command}, std::pair{verb_key, command}}) {
    ok = WriteRegistryString(HKEY_CURRENT_USER, key, "", value) && ok;
    ok = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "", value) && ok;
  }
  // changed is shared by both hives, so one call counts once even when both default values were
  // rewritten.
  if (changed) ++g_association_notifications;
  return ok;
}

bool RegisterUrlProtocol(const std::string& scheme, const std::string& description, const std::string& program) {
  bool ok = WriteRegistryString(HKEY_CLASSES_ROOT, scheme, "", description);
  ok = WriteRegistryString(HKEY_CLASSES_ROOT, scheme, "URL Protocol", program) && ok;
  ok = WriteRegistryString(HKEY_CLASSES_ROOT, scheme + "\\DefaultIcon", "", program + ",1") && ok;
  ok = WriteRegistryString(HKEY_CLASSES_ROOT, scheme + "\\shell", "", "") && ok;
  ok = WriteRegistryString(HKEY_CLASSES_ROOT, scheme + "\\shell\\open", "", "") && ok;
  ok = WriteRegistryString(HKEY_CLASSES_ROOT, scheme + "\\shell\\open\\command", "",
                           fmt::format("\"{}\" \"%1\"", program)) &&
       ok;
  return ok;
}

bool RemoveUrlProtocol(const std::string& scheme) {
  // An empty scheme is refused with false before any delete is tried.
  return !scheme.empty() && DeleteRegistryTreeKeeping(HKEY_CLASSES_ROOT, scheme, {});
}

std::string GetShortcutName() {
  static const std::map<int32_t, std::string> kNames = {{4, "百川仓：小游戏盒子"}};
  auto it = kNames.find(GetClientType());
  // Only client type 4 has its own name; every other type gets the product link name.
  return it != kNames.end() ? it->second : std::string(kProductLinkName);
}

bool SaveLastLnk(const std::string& name) {
  return WriteRegistryString(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvRegistryKey() + "\\Values", "LastLnk",
                             name);
}

bool MakeLauncherLink(const LinkCreator& creator, int kind) {
  LinkRecord record;
  record.arguments =
      BuildCommandLine({{"from", std::to_string(kind)}, {"launch-proc-name", "PlayHarbor.exe"}});
  record.link_path = std::string(kProductLinkName) + ".lnk";
  record.target = GetLauncherPath();
  if (kind == kDesktopLinkKind) {
    std::string name = GetShortcutName();
    record.link_path = name + ".lnk";
    SaveLastLnk(name);
  }
  // The creator puts link_path's file name into its own folder, so a bare name is enough here.
  return creator(record, false);
}

bool CreateDesktopLink(LinkRecord& record, bool) { return CreateLinkIn(CSIDL_DESKTOP, record); }

bool CreateStartMenuLink(LinkRecord& record, bool) { return CreateLinkIn(CSIDL_COMMON_PROGRAMS, record); }

void CreateDesktopLinkOnce() {
  if (MakeLauncherLink(CreateDesktopLink, kDesktopLinkKind)) RegistryMark(kDesktopLinkMark).Set();
}

bool CreateShellLink(const LinkRecord& record) {
  platform::shell_link::ShellLink link;
  link.target = record.target;
  link.description = record.description;
  link.arguments = record.arguments;
  link.icon_location = record.icon_location;
  return platform::shell_link::Save(record.link_path, link);
}

bool IsProductLink(const std::string& link_path) {
  auto link = platform::shell_link::Load(link_path);
  // A link that cannot be loaded counts as not a product link, so CreateLinkIn moves the new link
  // to the suffixed name.
  return link && link->target.find("PlayHarbor") != std::string::npos;
}
