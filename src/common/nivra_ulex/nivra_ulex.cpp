/*
 * Loads the device-id module, initialises it and reads its id. NivraDll wraps one loaded module:
 * loadNivraDll finds and loads the file, callNivraInit resolves and calls export "a1", and
 * callNivraGetId calls export "b" and keeps the id. NivraClient adds an init retry and a cached
 * id, NivraUlex holds one client for the process, and the JSON helpers build the init parameters.
 */
#include "common/nivra_ulex/nivra_ulex.h"

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/nivra_ulex/sdk_channel.h"
#include "foundation/logger.h"
#include "foundation/machine_id.h"
#include "foundation/platform_helpers.h"
#include "platform/trusted_library.h"
#include "platform/winpath.h"

namespace nivra_ulex {

namespace {

using InitExport = int (*)(const char* app_key, int zero, const char* empty1, const char* params_json,
                           const char* empty2, unsigned char flag);
using GetIdExport = int (*)(const char* app_key, char* buffer, int size);

std::filesystem::path HostFolder(const std::string& folder) {
  // A leading '/' marks a host path that is used as it is; any other path is treated as a Windows
  // path and converted.
  if (!folder.empty() && folder[0] == '/') return folder;
  return platform::winpath::ToHostOrInvalid(folder);
}

}  // namespace

int NivraDll::loadNivraDll(const std::optional<std::string>& folder) {
  // Once the module is loaded, the folder argument is ignored.
  if (module_) return kStatusOk;
  if (!folder) return kStatusNoFolder;
  std::string dir = *folder;
  if (dir.empty()) {
    std::string exe = GetExePath();
    if (exe.empty()) return kStatusNoModulePath;
    size_t cut = exe.find_last_of("\\/");
    if (cut == std::string::npos) return kStatusNoSeparator;
    dir = exe.substr(0, cut);
    // An executable directly under the root, such as "/setup.exe", cuts to "" and becomes "/".
    if (dir.empty()) dir = "/";
  } else if (dir.size() > 1023) {
    // Longer folders are cut to 1023 characters before the file name is appended.
    dir.resize(1023);
  }
  std::filesystem::path file = HostFolder(dir) / kNivraFileName;
  std::error_code ec;
  // A failed existence check counts as no file.
  if (!std::filesystem::exists(file, ec)) return kStatusNoFile;
  module_ = platform::dl::LoadTrustedLibrary(file.string());
  return module_ ? kStatusOk : kStatusLoadFailed;
}

int NivraDll::callNivraInit(const std::map<std::string, std::string>& params, bool flag,
                            const std::optional<std::string>& folder) {
  std::lock_guard<std::mutex> lock(init_lock_);
  if (initialised_) return kStatusOk;
  int status = loadNivraDll(folder);
  if (status != kStatusOk || !module_) return status;
  auto init = reinterpret_cast<InitExport>(platform::dl::Symbol(module_, "a1"));
  if (!init) return kStatusNoInitExport;
  // No parameters pass "" rather than "{}".
  std::string json = params.empty() ? std::string() : ParamsToJson(params);
  if (init(kNivraAppKey, 0, "", json.c_str(), "", flag ? 1 : 0) != 0) return kStatusInitFailed;
  // The key is kept for the id export, which callNivraGetId calls only once initialised_ is set.
  app_key_ = kNivraAppKey;
  initialised_ = true;
  return kStatusOk;
}

std::string NivraDll::callNivraGetId() {
  std::lock_guard<std::mutex> lock(id_lock_);
  // An id that is already held is returned without asking again.
  if (initialised_ && id_buffer_[0] == '\0' && module_) {
    auto get_id = reinterpret_cast<GetIdExport>(platform::dl::Symbol(module_, "b"));
    if (get_id) {
      char buffer[kIdBufferSize] = {};
      if (get_id(app_key_.c_str(), buffer, static_cast<int>(kIdBufferSize)) == 0) {
        // The id is copied only on success, so a failed call leaves the buffer empty and the next
        // call asks again.
        std::memcpy(id_buffer_, buffer, kIdBufferSize);
      }
    }
  }
  // strnlen bounds the read, so an id that fills all 70 bytes without a NUL still gives 70
  // characters.
  return std::string(id_buffer_, strnlen(id_buffer_, kIdBufferSize));
}

NivraClient::NivraClient(std::function<std::string()> folder, std::function<std::string()> guid)
    : folder_(std::move(folder)), guid_(std::move(guid)) {}

bool NivraClient::initNivra() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (!init_result_) {
    // The first attempt passes the machine id as "GUID", flag 1 and the configured folder.
    init_result_ = dll_.callNivraInit({{"GUID", guid_()}}, true, folder_()) == kStatusOk;
    // The fallback passes no parameters, flag 0 and "" (the executable's folder). When the first
    // attempt loaded the module but its init failed, loadNivraDll returns at once, so the retry
    // calls "a1" again on that same module instead of loading from the executable's folder.
    if (!init_result_) init_result_ = dll_.callNivraInit({}, false, std::string()) == kStatusOk;
  }
  return init_result_;
}

std::string NivraClient::queryNivraId() {
  {
    std::lock_guard<std::mutex> lock(id_mutex_);
    if (!id_.empty()) return id_;
  }
  // The id lock is released before initNivra, so init does not run under it; two threads may then
  // both ask, and callNivraGetId's own buffer keeps the answer.
  if (!initNivra()) return "";
  std::lock_guard<std::mutex> lock(id_mutex_);
  // An empty id is stored too, and the empty check above makes the next call ask again.
  id_ = dll_.callNivraGetId();
  return id_;
}

NivraClient& NivraUlex::client() {
  // The client is allocated once and never freed, so no static destructor runs on it.
  static NivraClient* client = new NivraClient(GetCurrentModuleDirectory, base::zwyz_guid::GetGuid);
  return *client;  // used by detached threads until exit
}

bool NivraUlex::initNivra() { return client().initNivra(); }
std::string NivraUlex::queryNivraId() { return client().queryNivraId(); }

bool NivraUlex::isUlex() {
  // The value is computed and logged once per process.
  static const bool ulex = [] {
    auto channel = sdk_channel::getChannelInterface();
    int32_t kind = channel->getChannelInfo().kind;
    // The Corvane channel has kind 1, so this is false and getNivraId and getZwyzGuid return real
    // ids.
    bool flag = kind != 1;
    LOG("[{}]process \"{}\" isUlex: {}, sdk_channel: {}", "nivra_ulex::NivraUlex::isUlex", GetExePath(),
        flag ? "true" : "false", kind);
    return flag;
  }();
  return ulex;
}

std::string NivraUlex::getNivraId() { return isUlex() ? "" : queryNivraId(); }
std::string NivraUlex::getZwyzGuid() { return isUlex() ? "" : base::zwyz_guid::GetGuid(); }

std::string JsonEscapeString(const std::string& text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // A NUL ends the text; any bytes after it are dropped.
    if (c == 0) break;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 12: out += "\\f"; break;
      case 10: out += "\\n"; break;
      case 13: out += "\\r"; break;
      case 9: out += "\\t"; break;
      default:
        if (c < 32) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string ParamsToJson(const std::map<std::string, std::string>& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ",";
    first = false;
    // Keys are written as they are and only values pass through JsonEscapeString; {{"GUID","x"}}
    // gives {"GUID":"x"}, and an empty map gives "{}".
    out += "\"" + key + "\":\"" + JsonEscapeString(value) + "\"";
  }
  return out + "}";
}

}  // namespace nivra_ulex
