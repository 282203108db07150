// The product environment: where the product lives (registry keys, install
// root, component folders, user-data and temporary folders), its installed
// versions, channel and client type, and values the platform's other
// programs leave in the registry. One process-wide object, set up once by
// Init before other threads use it. Paths are Windows paths in UTF-8.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Component types; their registry sub-key and install folder come from the
// tables below. 8 to 11 are unnamed and map to empty names.
enum class ComponentType : int32_t {
  Other = 0,
  PlayHarborEmulator = 1,
  PlayHarborBox = 2,
  Image = 3,
  QelvoRuntime = 4,
  RvGamer = 5,
  ChirpApplet = 6,
  HybridCloudRuntime = 7,
  EzoEngine = 12,
  Knowledgebase = 13,
  Tovimo = 201,
};

// Registry names indexed by type (0..13) and folder names (0..12).
extern const char* const ComponentRegistryKeyNames[14];
extern const char* const ComponentFolderNames[13];

enum class UserDataDirectory : int32_t {
  Parent = 0, Root, Apps, Config, Db, OfflinePage, WebEngineCache, Qelvo, Resources, ContextMenu, Cef, Vm,
};

enum class TempDirectory : int32_t {
  Root = 0, ResourcesTips, InstallResources, ModeMaps, Cache, BootAnimation, Caton, Crash, Vm,
};

class MultiInst {
 public:
  // The process-wide object (built on first use).
  static MultiInst& Instance();

  // Builds every field once from the product name ("PlayHarbor"); a second
  // call does nothing. Creates no folder and writes nothing.
  void Init(std::string_view product_name);
  // Init for a program at `program_path` (Init passes the running one).
  void InitForProgram(std::string_view product_name, std::string_view program_path);

  // Key of the type: 0 the base key, 2 the box key, 201 base\Tovimo,
  // others base\<registry name>. Types outside the table give "".
  std::string GetRegistryKey(ComponentType type) const;
  std::string GetEnvRegistryKey() const;       // base\Env
  std::string GetSettingsRegistryKey() const;  // base\Settings\PlayHarborSettings

  // Stores the install root and writes HKLM base "InstallPath".
  bool SetInstallPath(std::string_view path);
  // The install root; with create, its folder is created when missing.
  std::string GetInstallPath(bool create = false) const;
  // HKLM "PlayHarborData" (default "C:\PlayHarborData"), folder created.
  std::string GetDataDirectory() const;
  // The same + "\app", folder created.
  std::string GetAppDataDirectory() const;
  // Type 2: the box folder; 13 and unknown types: ""; others the install
  // root + "\" + the folder name.
  std::string GetComponentDirectory(ComponentType type, bool create = false) const;
  // Folder of the installed version (see the table of types): "" for the
  // types without one.
  std::string GetComponentVersionDirectory(ComponentType type, bool create = false) const;
  // user_data_root\<name>; Root ends in one backslash, Parent stays "..".
  std::string GetUserDataDirectory(UserDataDirectory which, bool create = false) const;
  // <temp>\Corvane, created at every call.
  std::string GetTempRootDirectory() const;
  // <temp>\Corvane\PlayHarbor\<name>, created at every call; Root ends in a
  // backslash.
  std::string GetTempDirectory(TempDirectory which) const;

  // "Version" under the base key, HKCU first (HKLM when HKCU is "1.0.0.0").
  std::string GetMainVersion() const;
  // Writes HKLM, waits 500 ms, writes HKCU, verifies; 3 tries, 500 ms apart.
  bool SetMainVersion(std::string_view version) const;
  // "Version" under the type's key, HKCU first (HKLM when empty or
  // "1.0.0.0").
  std::string GetComponentRegistryVersion(ComponentType type) const;
  // As above; for type 1 a "1.0.0.0" is replaced by the running program's
  // folder version or file version, which is then saved.
  std::string GetComponentVersion(ComponentType type) const;
  // "Version" under the key of type 1, HKLM then HKCU; true when either
  // write succeeded.
  bool SaveMainVersion(std::string_view version) const;
  // From now on GetComponentVersion returns the derived version of type 1
  // without saving it: a failed first install has removed the product's
  // keys, and the queries of its way out must not write a version back.
  void StopSavingDerivedVersion() { save_derived_version_.store(false); }

  uint32_t GetChannelId() const;  // HKLM "ChannelId", default 2000
  bool IsInstalled() const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(std::string_view id) const;
  // -1 without images; else 2 for data.vhd plus 1 for system.vhd.
  int32_t GetImageType() const;

  bool initialized() const { return initialized_; }
  bool dist_layout() const { return dist_layout_; }
  const std::string& registry_key() const { return registry_key_; }
  const std::string& product_name() const { return product_name_; }
  const std::string& box_registry_key() const { return box_registry_key_; }
  const std::string& user_data_root() const { return user_data_root_; }
  const std::string& box_directory() const { return box_directory_; }

  // Forgets Init (tests only: the object lives for the whole process).
  void ResetForTesting();

  MultiInst(const MultiInst&) = delete;
  MultiInst& operator=(const MultiInst&) = delete;

 private:
  MultiInst() = default;

  bool initialized_ = false;
  bool dist_layout_ = false;
  std::string registry_key_;
  std::string product_name_;
  std::string box_registry_key_;
  std::string install_path_;
  std::string user_data_root_;
  std::string box_directory_;
  mutable std::mutex install_path_mutex_;
  std::atomic<bool> save_derived_version_{true};
};

using ProductEnv = MultiInst;

// HKLM Env "MsSdkDownRet", default "".
std::string GetMsSdkDownRet();
// Env value, HKLM first; HKCU when that is empty or "DEFAULT_VALUE"; ""
// when both are.
std::string ReadEnvValue(std::string_view name);
// ReadEnvValue of "VWiDioa" (1), "VPoDioa" (2), "VMoDioa" (3), "VOPoDioa"
// (4); "" for other kinds. Returned as stored (encrypted text).
std::string GetOaidValue(int kind);
// HKCU base "ClientType" (low 32 bits), HKLM when that is -1.
int32_t GetClientType();
// Writes HKLM then, only when that worked, HKCU; the last write's result.
bool SetClientType(int32_t type);
// HKCU "AppStoreLaunchTime" under the key of type 1, 0 otherwise.
uint64_t GetAppStoreLaunchTime();
// HKLM (32-bit view) SOFTWARE\Corvane\PocketPlayPC "SupplyId" when it is a
// REG_DWORD.
std::optional<uint32_t> GetSupplyId();

// The special folder's path (GetSpecialFolderPath), or `fallback` when it
// is unknown.
std::string GetSpecialFolderPathOr(int csidl, std::string_view fallback);

// The user data root (Windows path) that Init gives the program at
// `program_path`; it reads no registry, so it is known before the
// registry has been checked.
std::string UserDataRootOf(std::string_view product_name, std::string_view program_path);

// Drops a trailing "%u.%u.%u.%u" component, then a trailing "Application".
std::string InstallRootOfFolder(std::string_view folder);
// Lexical normalisation with backslashes; strips "\\?\" and "\\.\".
std::string NormalizePath(std::string_view path);
