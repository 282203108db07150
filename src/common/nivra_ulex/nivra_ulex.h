// The device id of the maker's device-id module "nivra.dll", loaded at run
// time from the folder of the installer's executable (on this machine a
// shared library of that name; see platform::dl::LoadTrustedLibrary). The
// module is initialised once with the service's app key and the product
// machine id; the id it gives is kept for the rest of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nivra_ulex {

inline constexpr char kNivraAppKey[] = "3HBR92TLQW6KZE0N";
inline constexpr char kNivraFileName[] = "nivra.dll";
inline constexpr size_t kIdBufferSize = 70;

// Status codes of loading and initialising.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNoModulePath = 1;
inline constexpr int kStatusNoSeparator = 2;
inline constexpr int kStatusNoFile = 3;
inline constexpr int kStatusLoadFailed = 4;
inline constexpr int kStatusNoInitExport = 5;
inline constexpr int kStatusInitFailed = 6;
inline constexpr int kStatusNoFolder = 7;

// The loaded module and its state. Loading and initialising are serialised
// by one lock, reading the id by another.
class NivraDll {
 public:
  // Loads "nivra.dll" from `folder` (a Windows or host path; "" means the
  // executable's folder). nullopt: status 7. 0 when already loaded.
  int loadNivraDll(const std::optional<std::string>& folder);
  // Loads when needed and calls "a1" with the app key and the parameters'
  // JSON text (empty for none); 0 once initialised. The module stays
  // loaded after a failed init.
  int callNivraInit(const std::map<std::string, std::string>& params, bool flag,
                    const std::optional<std::string>& folder);
  // Asks "b" while no id was given yet; the id text (up to its first NUL,
  // at most 70 bytes), "" when none.
  std::string callNivraGetId();

 private:
  std::mutex init_lock_;
  std::mutex id_lock_;
  bool initialised_ = false;
  void* module_ = nullptr;
  char id_buffer_[kIdBufferSize] = {};
  std::string app_key_;
};

// Init result and cached id over one NivraDll.
class NivraClient {
 public:
  // `folder`: where the module lives (default: the executable's folder);
  // `guid`: the product machine id.
  NivraClient(std::function<std::string()> folder, std::function<std::string()> guid);

  // Initialised; after a failure the next call tries again: first with
  // {"GUID": id}, flag 1 and the folder, then without parameters, flag 0
  // and the executable's folder.
  bool initNivra();
  // The id, or "" (asked again at the next call until one is given).
  std::string queryNivraId();

  NivraDll& dll() { return dll_; }

 private:
  std::function<std::string()> folder_;
  std::function<std::string()> guid_;
  NivraDll dll_;
  std::mutex init_mutex_;
  bool init_result_ = false;
  std::mutex id_mutex_;
  std::string id_;
};

class NivraUlex {
 public:
  static bool initNivra();
  static std::string queryNivraId();
  // True when the channel is not of kind 1 (never in this program).
  static bool isUlex();
  // "" when isUlex, else queryNivraId / the product machine id.
  static std::string getNivraId();
  static std::string getZwyzGuid();
  // The process-wide client.
  static NivraClient& client();
};

// {"k":"v",...} in key order, keys unescaped, values escaped, no blanks.
std::string ParamsToJson(const std::map<std::string, std::string>& params);
// Up to the first NUL: \" \\ \b \f \n \r \t, other bytes 1..31 as \u00XX
// (upper-case hex); every other byte unchanged.
std::string JsonEscapeString(const std::string& text);

}  // namespace nivra_ulex
