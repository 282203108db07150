/*
 * Derives the product's registry keys and folders from the product name and the running program's
 * location, through the MultiInst singleton, and offers free functions that read environment
 * values, client type and supply id, plus path helpers. InitForProgram must run before the
 * getters, which read registry_key_, user_data_root_ and the other fields it sets; later calls are
 * ignored until ResetForTesting. Version and setting reads generally try HKCU before HKLM, and
 * folder getters create folders when asked. NormalizePath and InstallRootOfFolder feed the layout
 * hash that makes keys and user data per install root.
 */
#include "foundation/product_env.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/hash.h"
#include "foundation/platform_helpers.h"
#include "foundation/probes.h"
#include "foundation/process.h"
#include "foundation/registry.h"
#include "platform/settings.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"

// Indexed by the ComponentType value 0..13; empty entries have no key name of their own.
const char* const ComponentRegistryKeyNames[14] = {
    "Other", "PlayHarborEmulator", "", "Image", "QelvoRuntime", "RvGamer", "ChirpApplet",
    "HybridCloudRuntime", "", "", "", "", "EzoEngine", "Knowledgebase"};
// Thirteen entries only, so value 13 has no folder name.
const char* const ComponentFolderNames[13] = {
    "Data", "Application", "", "Image", "QelvoRuntime", "RVGamer", "ChirpApplet",
    "XPCLaunch", "", "", "", "", "EzoEngine"};

namespace {

constexpr const char* kDefaultVersion = "1.0.0.0";
constexpr const char* kDefaultValue = "DEFAULT_VALUE";

// Indexed by the UserDataDirectory value 0..11.
const char* const kUserDataNames[] = {"..", ".", "apps", "config", "db", "offline-page", "web-engine-cache",
                                      "qelvo", "resources", "context_menu", "cef", "vm"};
// Indexed by the TempDirectory value 0..8; the empty first name yields the product temp folder
// itself with a trailing backslash.
const char* const kTempNames[] = {"", "resources\\tips", "install-resources", "mode-maps", "cache",
                                  "boot-animation", "caton", "crash", "vm"};

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Joins with one backslash unless the left side ends in a separator; an
// empty right side leaves the trailing backslash.
std::string PathJoin(std::string_view left, std::string_view right) {
  // ("C:\\a", "b") gives "C:\\a\\b"; ("C:\\a\\", "") gives "C:\\a\\"; an empty left side gives
  // just "b".
  std::string out(left);
  if (!out.empty() && !IsSep(out.back())) out += '\\';
  out += right;
  return out;
}

// Creates the folder when missing; errors are ignored.
void CreateWhenMissing(std::string_view path) {
  if (path.empty()) return;
  // Existence is checked first so an existing folder is not touched.
  if (!PathExists(path)) EnsureDirectory(path);
}

// "%u.%u.%u.%u" with all four fields converted.
bool IsFourPartVersion(std::string_view text) {
  unsigned a, b, c, d;
  std::string s(text);
  return std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

}  // namespace

std::string GetSpecialFolderPathOr(int csidl, std::string_view fallback) {
  std::string path = GetSpecialFolderPath(csidl);
  // The fallback covers both an unknown folder and an empty answer.
  return path.empty() ? std::string(fallback) : path;
}

namespace {

bool IsComponentInTables(ComponentType type) {
  int32_t v = static_cast<int32_t>(type);
  // Values 0..13 index the name tables; Tovimo is accepted on its own.
  return (v >= 0 && v <= 13) || type == ComponentType::Tovimo;
}

std::string ReadEnvOr(HKEY root, std::string_view name) {
  // A missing value reads as kDefaultValue, which ReadEnvValue then treats as absent.
  return ReadRegistryString(root, MultiInst::Instance().GetEnvRegistryKey(), name, kDefaultValue);
}

}  // namespace

MultiInst& MultiInst::Instance() {
  static auto* instance = new MultiInst();  // read by detached threads until exit
  return *instance;
}

// Uses the once-read executable path, so the layout is judged from the running program.
void MultiInst::Init(std::string_view product_name) { InitForProgram(product_name, GetCachedExePath()); }

namespace {

// "_<hash of the install root>" for a program of the distributed layout
// (dist_nb.dll beside it), whose keys and user data are its own; else "".
std::string LayoutSuffix(std::string_view program_path, bool* dist_layout) {
  std::string folder = platform::winpath::Parent(program_path);
  *dist_layout = !program_path.empty() && PathExists(PathJoin(folder, "dist_nb.dll"));
  if (!*dist_layout) return {};
  // The normalised install root is lower-cased, encoded as UTF-16 and hashed, so two spellings of
  // one root give the same suffix.
  std::string root = NormalizePath(InstallRootOfFolder(folder));
  std::u16string lowered = Utf8ToWide(root);
  for (char16_t& c : lowered) {
    // Only A-Z are lowered; other letters keep their case.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  std::string bytes;
  for (char16_t c : lowered) {
    // Low byte then high byte: little-endian UTF-16, so "C" becomes the bytes 'c', 0.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return "_" + Md5Hex(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string UserDataRootWith(std::string_view product_name, std::string_view suffix) {
  // Fallback used when roaming app data is unknown.
  std::string app_data = GetSpecialFolderPathOr(CSIDL_APPDATA, "C:\\Program Files\\Appdata");
  return fmt::format("{}\\{}\\{}{}", app_data, "Corvane", product_name, suffix);
}

}  // namespace

std::string UserDataRootOf(std::string_view product_name, std::string_view program_path) {
  bool dist_layout = false;
  // Only the suffix is used; the layout flag is discarded.
  return UserDataRootWith(product_name, LayoutSuffix(program_path, &dist_layout));
}

void MultiInst::InitForProgram(std::string_view product_name, std::string_view program_path) {
  // Idempotent: a second call leaves the first product name and keys in place.
  if (initialized_) return;
  product_name_ = std::string(product_name);
  std::string p = fmt::format("{}\\{}", "Corvane", product_name_);
  box_registry_key_ = fmt::format("{}\\{}", "SOFTWARE", "PlayHarborBox");
  // The same suffix goes into the registry key and the user data root, so both are separate per
  // install root in the distributed layout.
  const std::string suffix = LayoutSuffix(program_path, &dist_layout_);
  registry_key_ = fmt::format("{}\\{}{}", "SOFTWARE", p, suffix);
  user_data_root_ = UserDataRootWith(product_name_, suffix);
  std::string program_files = GetSpecialFolderPathOr(CSIDL_PROGRAM_FILES, "C:\\Program Files");
  // An HKLM InstallPath overrides the default folder under Program Files.
  std::string install = ReadRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "InstallPath", "");
  if (install.empty()) install = fmt::format("{}\\{}", program_files, p);
  {
    // install_path_ is the only field behind a mutex, since SetInstallPath can change it after
    // Init while GetInstallPath reads it.
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    install_path_ = install;
  }
  box_directory_ = fmt::format("{}\\{}", program_files, "PlayHarborBox");
  initialized_ = true;
}

void MultiInst::ResetForTesting() {
  initialized_ = false;
  dist_layout_ = false;
  registry_key_.clear();
  product_name_.clear();
  box_registry_key_.clear();
  user_data_root_.clear();
  box_directory_.clear();
  // Restores saving derived versions, so tests start from the default.
  save_derived_version_.store(true);
  std::lock_guard<std::mutex> lock(install_path_mutex_);
  install_path_.clear();
}

std::string MultiInst::GetRegistryKey(ComponentType type) const {
  // Unknown types return "" before the switch, keeping the table index in range.
  if (!IsComponentInTables(type)) return {};
  switch (type) {
    case ComponentType::Other: return registry_key_;
    case ComponentType::PlayHarborBox: return box_registry_key_;
    case ComponentType::Tovimo: return registry_key_ + "\\Tovimo";
    default: return registry_key_ + "\\" + ComponentRegistryKeyNames[static_cast<int32_t>(type)];
  }
}

std::string MultiInst::GetEnvRegistryKey() const { return registry_key_ + "\\Env"; }

std::string MultiInst::GetSettingsRegistryKey() const { return registry_key_ + "\\Settings\\PlayHarborSettings"; }

bool MultiInst::SetInstallPath(std::string_view path) {
  {
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    install_path_ = std::string(path);
  }
  // The in-memory path changes even when the registry write fails; the result reports only the
  // write.
  return WriteRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "InstallPath", path);
}

std::string MultiInst::GetInstallPath(bool create) const {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    path = install_path_;
  }
  // With create false the path is returned without touching the disk.
  if (create) CreateWhenMissing(path);
  return path;
}

std::string MultiInst::GetDataDirectory() const {
  // The data folder comes from HKLM, with a fixed default drive path when missing.
  std::string path = ReadRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "PlayHarborData", "C:\\PlayHarborData");
  CreateWhenMissing(path);
  return path;
}

std::string MultiInst::GetAppDataDirectory() const {
  std::string data = ReadRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "PlayHarborData", "C:\\PlayHarborData");
  std::string path = data + "\\" + "app";
  CreateWhenMissing(path);
  return path;
}

std::string MultiInst::GetComponentDirectory(ComponentType type, bool create) const {
  // This component lives under Program Files, not under the install path.
  if (type == ComponentType::PlayHarborBox) {
    if (create) CreateWhenMissing(box_directory_);
    return box_directory_;
  }
  std::string folder;
  int32_t v = static_cast<int32_t>(type);
  if (type == ComponentType::Tovimo) {
    folder = "Tovimo";
  } else if (v >= 0 && v < 13) {
    folder = ComponentFolderNames[v];
  } else {
    return {};  // Knowledgebase has no folder; unknown types neither
  }
  // GetInstallPath(create) creates the install root first, so the parent exists before the
  // component folder.
  std::string path = GetInstallPath(create) + "\\" + folder;
  if (create) CreateWhenMissing(path);
  return path;
}

std::string MultiInst::GetComponentVersionDirectory(ComponentType type, bool create) const {
  std::string path;
  switch (type) {
    case ComponentType::PlayHarborEmulator:
    case ComponentType::Image:
    case ComponentType::QelvoRuntime:
    case ComponentType::ChirpApplet:
    case ComponentType::Tovimo:
      path = GetComponentDirectory(type, create) + "\\" + GetComponentRegistryVersion(type);
      break;
    case ComponentType::PlayHarborBox:
    case ComponentType::RvGamer:
    case ComponentType::EzoEngine:
      path = GetComponentDirectory(type, create);
      break;
    default:
      return {};
  }
  // EnsureDirectory creates parents too, covering the version folder below the component folder.
  if (create && !path.empty()) EnsureDirectory(path);
  return path;
}

std::string MultiInst::GetUserDataDirectory(UserDataDirectory which, bool create) const {
  int32_t v = static_cast<int32_t>(which);
  // Bounds of kUserDataNames.
  if (v < 0 || v > 11) return {};
  std::string path = fmt::format("{}\\{}", user_data_root_, kUserDataNames[v]);
  // Root replaces the table name with a bare trailing backslash: root "R" gives "R\\".
  if (which == UserDataDirectory::Root) path = user_data_root_ + "\\";
  if (create) CreateWhenMissing(path);
  return path;
}

std::string MultiInst::GetTempRootDirectory() const {
  std::string temp = platform::SpecialFolderPath(platform::Folder::kTemp);
  // An empty temp path leaves the result relative.
  if (!temp.empty() && !IsSep(temp.back())) temp += '\\';
  std::string path = PathJoin(temp, "Corvane");
  EnsureDirectory(path);
  return path;
}

std::string MultiInst::GetTempDirectory(TempDirectory which) const {
  int32_t v = static_cast<int32_t>(which);
  if (v < 0 || v > 8) return {};
  // Temp "C:\\T\\" with index 4 gives "C:\\T\\<vendor folder>\\<product folder>\\cache"; it is
  // created on each call.
  std::string path = PathJoin(PathJoin(GetTempRootDirectory(), "PlayHarbor"), kTempNames[v]);
  EnsureDirectory(path);
  return path;
}

std::string MultiInst::GetMainVersion() const {
  std::string user = ReadRegistryString(HKEY_CURRENT_USER, registry_key_, "Version", kDefaultVersion);
  // HKCU wins unless it holds the default (or nothing); then HKLM decides.
  if (user != kDefaultVersion) return user;
  return ReadRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "Version", kDefaultVersion);
}

bool MultiInst::SetMainVersion(std::string_view version) const {
  std::string wanted(version);
  // The platform-scaled pause serves both as the gap between the two writes and as RetryN's delay.
  auto pause = platform::ScaledDuration(std::chrono::milliseconds(500));
  return RetryN(
      [this, wanted, pause] {
        // Write results are ignored; success is judged by reading back through GetMainVersion,
        // which prefers HKCU. Up to three tries.
        WriteRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "Version", wanted);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + pause);
        WriteRegistryString(HKEY_CURRENT_USER, registry_key_, "Version", wanted);
        return GetMainVersion() == wanted;
      },
      3, static_cast<int>(pause.count()));
}

std::string MultiInst::GetComponentRegistryVersion(ComponentType type) const {
  std::string key = GetRegistryKey(type);
  std::string user = ReadRegistryString(HKEY_CURRENT_USER, key, "Version", kDefaultVersion);
  // An empty HKCU value also falls through to HKLM, unlike GetMainVersion.
  if (!user.empty() && user != kDefaultVersion) return user;
  return ReadRegistryString(HKEY_LOCAL_MACHINE, key, "Version", kDefaultVersion);
}

std::string MultiInst::GetComponentVersion(ComponentType type) const {
  std::string version = GetComponentRegistryVersion(type);
  // Only the emulator with no recorded version derives one.
  if (type != ComponentType::PlayHarborEmulator || version != kDefaultVersion) return version;
  std::string exe = GetCachedExePath();
  std::string folder_name = platform::winpath::FileName(platform::winpath::Parent(exe));
  std::string derived = IsFourPartVersion(folder_name) ? folder_name : GetFileVersionString(exe);
  // The derived value is written to both hives unless saving was switched off.
  if (save_derived_version_.load()) SaveMainVersion(derived);
  return derived;
}

bool MultiInst::SaveMainVersion(std::string_view version) const {
  std::string key = GetRegistryKey(ComponentType::PlayHarborEmulator);
  bool machine = WriteRegistryString(HKEY_LOCAL_MACHINE, key, "Version", version);
  bool user = WriteRegistryString(HKEY_CURRENT_USER, key, "Version", version);
  // True when either hive was written.
  return machine || user;
}

uint32_t MultiInst::GetChannelId() const {
  // 2000 when missing; the stored value is cut to 32 bits.
  return static_cast<uint32_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, registry_key_, "ChannelId", 2000));
}

bool MultiInst::IsInstalled() const {
  // This call may derive and save the emulator version as a side effect.
  if (GetComponentVersion(ComponentType::PlayHarborEmulator) == kDefaultVersion) return false;
  std::string dir = GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, false);
  // Both executables must exist in the version folder.
  return PathExists(dir + "\\PlayHarbor.exe") && PathExists(dir + "\\PlayHarborEmulator.exe");
}

bool MultiInst::IsApiDebugMode() const {
  if (ReadRegistryQword(HKEY_CURRENT_USER, registry_key_, "api_debug_mode", 0) == 1) return true;
  return ReadRegistryQword(HKEY_LOCAL_MACHINE, registry_key_, "api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(std::string_view id) const {
  return WriteRegistryString(HKEY_LOCAL_MACHINE, registry_key_, "ExperimentId", id);
}

int32_t MultiInst::GetImageType() const {
  std::string dir = GetComponentDirectory(ComponentType::Image, false);
  bool data_vhd = PathExists(PathJoin(dir, "data.vhd"));
  bool system_vhd = PathExists(PathJoin(dir, "system.vhd"));
  bool data_vdi = PathExists(PathJoin(dir, "data.vdi"));
  bool system_vdi = PathExists(PathJoin(dir, "system.vdi"));
  // -1 only when none of the four files exist; vdi files count only here, so vdi alone gives 0.
  if (!data_vhd && !system_vhd && !data_vdi && !system_vdi) return -1;
  // data.vhd with system.vhd gives 3, data.vhd alone 2, system.vhd alone 1.
  return (data_vhd ? 2 : 0) + (system_vhd ? 1 : 0);
}

std::string GetMsSdkDownRet() {
  return ReadRegistryString(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetEnvRegistryKey(), "MsSdkDownRet", "");
}

std::string ReadEnvValue(std::string_view name) {
  std::string value = ReadEnvOr(HKEY_LOCAL_MACHINE, name);
  // HKLM first; a value counts only when non-empty and not the default marker.
  if (!value.empty() && value != kDefaultValue) return value;
  value = ReadEnvOr(HKEY_CURRENT_USER, name);
  if (!value.empty() && value != kDefaultValue) return value;
  return {};
}

std::string GetOaidValue(int kind) {
  switch (kind) {
    // Kinds 1..4 select one env value; any other kind gives "".
    case 1: return ReadEnvValue("VWiDioa");
    case 2: return ReadEnvValue("VPoDioa");
    case 3: return ReadEnvValue("VMoDioa");
    case 4: return ReadEnvValue("VOPoDioa");
    default: return {};
  }
}

int32_t GetClientType() {
  const std::string& key = MultiInst::Instance().registry_key();
  // The default all-ones value reads back as -1 after the cut to int32, so -1 means unset; HKCU
  // first.
  auto user = static_cast<int32_t>(ReadRegistryQword(HKEY_CURRENT_USER, key, "ClientType", static_cast<uint64_t>(-1)));
  if (user != -1) return user;
  return static_cast<int32_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, key, "ClientType", static_cast<uint64_t>(-1)));
}

bool SetClientType(int32_t type) {
  const std::string& key = MultiInst::Instance().registry_key();
  uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(type));
  // HKLM is written first; HKCU is skipped when that fails.
  if (!WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "ClientType", value)) return false;
  return WriteRegistryQword(HKEY_CURRENT_USER, key, "ClientType", value);
}

uint64_t GetAppStoreLaunchTime() {
  return ReadRegistryQword(HKEY_CURRENT_USER, MultiInst::Instance().GetRegistryKey(ComponentType::PlayHarborEmulator),
                           "AppStoreLaunchTime", 0);
}

std::optional<uint32_t> GetSupplyId() {
  namespace reg = platform::reg;
  // Read through the 32-bit registry view.
  constexpr std::string_view kKey = "SOFTWARE\\Corvane\\PocketPlayPC";
  uint32_t type = 0;
  std::string data;
  if (reg::QueryValue(reg::Root::kLocalMachine, kKey, "SupplyId", &type, &data, reg::View::k32) != reg::kSuccess ||
      type != reg::kRegDword || data.size() > 4) {
    return std::nullopt;
  }
  // Read a second time: the value the caller gets.
  if (reg::QueryValue(reg::Root::kLocalMachine, kKey, "SupplyId", &type, &data, reg::View::k32) != reg::kSuccess ||
      data.size() < 4) {
    // Fewer than 4 bytes on this read gives 0, not nullopt.
    return 0u;
  }
  uint32_t value = 0;
  // Little-endian: bytes 01 00 00 00 give 1.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
  return value;
}

std::string InstallRootOfFolder(std::string_view folder) {
  std::string path(folder);
  auto last_component = [&path]() {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
  };
  auto drop_last = [&path]() {
    size_t cut = path.find_last_of("\\/");
    // Trailing separators left after the cut are removed too.
    path = cut == std::string::npos ? std::string() : path.substr(0, cut);
    while (!path.empty() && IsSep(path.back())) path.pop_back();
  };
  if (IsFourPartVersion(last_component())) drop_last();
  std::string name = last_component();
  // 11 is the length of "application", checked before lower-casing.
  if (name.size() == 11) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "application") drop_last();
  }
  return path;
}

std::string NormalizePath(std::string_view input) {
  if (input.empty()) return {};
  std::string s(input);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  // Strips "\\\\?\\" and "\\\\.\\" only when something follows them.
  if (s.size() > 4 && (s.rfind("\\\\?\\", 0) == 0 || s.rfind("\\\\.\\", 0) == 0)) s = s.substr(4);
  std::string root;
  size_t i = 0;
  // A drive letter such as "C:" becomes the root.
  if (s.size() >= 2 && s[1] == ':') {
    root = s.substr(0, 2);
    i = 2;
  }
  // Rooted means a backslash right after the optional drive.
  bool rooted = i < s.size() && s[i] == '\\';
  if (rooted) root += '\\';
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&]() {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the previous real part; at a rooted start it is dropped, on a relative path
      // it is kept.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    part.clear();
  };
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') flush();
    else part += s[i];
  }
  flush();
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  // "a\\b\\" keeps its trailing backslash; "a\\.\\" ends in ".\\" and becomes "a".
  bool trailing = s.back() == '\\' && !parts.empty() && parts.back() != "..";
  std::string_view last_raw = std::string_view(s).substr(s.find_last_of('\\', s.size() - 2) + 1);
  if (trailing && last_raw != ".\\" && last_raw != "..\\") out += '\\';
  // Everything cancelled, as in "a\\..", gives ".".
  if (out.empty()) out = ".";
  return out;
}
