/*
 * Builds the PlayHarbor pseudo-protocol URLs that ask the store client to install, start or focus
 * an app, and hands them to the store. The parameters come from GConfig's install config, the ctrl
 * flags, and the install JSON's extra_info and report_info objects. JSON values are compacted and
 * then URL-encoded. LaunchMarketEx first tries IPC to a running store process. If no store process
 * is found or the send fails, it starts the store executable with the URL on its command line.
 */
#include "tool/launch_market.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "foundation/bounded_json.h"
#include "foundation/logger.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/strings.h"
#include "global_config/g_config.h"
#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "platform/winpath.h"

namespace {

using nlohmann::json;

constexpr char kSourceMarker[] = "installer";

// The install JSON as an object; throws on text that is not JSON.
json InstallJsonObject() {
  const std::string& text = GConfig::Instance().install_json;
  // An empty install JSON gives a null json, which the callers treat as having no extra_info or
  // report_info.
  if (text.empty()) return json();
  // A parse failure throws; every caller catches std::exception, logs it and goes on with what it
  // has.
  return ParseBoundedJson(text);
}

// Merges `from` into `into` key by key in sorted order; objects merge
// recursively into existing objects or nulls.
void MergeInto(json& into, const json& from) {
  // A report_info that is not an object throws type_error 302 before anything is merged, so
  // GetReportInfo is left with just the three flags.
  if (!from.is_object()) {
    throw json::type_error::create(302, std::string("report_info must be an object, but is ") + from.type_name(),
                                   static_cast<const json*>(nullptr));
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    // Example: merging {"a":{"y":2},"b":3} into {"a":{"x":1}} gives {"a":{"x":1,"y":2},"b":3}. A
    // non-object value replaces what is there, and an object at a new key is inserted as it is.
    if (it.value().is_object() && into.contains(it.key())) {
      json& existing = into[it.key()];
      // Merging an object into a number, string, array or boolean throws; keys already merged
      // before the throw stay in `into`.
      if (!existing.is_object() && !existing.is_null()) {
        throw json::type_error::create(
            302, fmt::format("cannot merge object into {} at key {}", existing.type_name(), it.key()),
            static_cast<const json*>(nullptr));
      }
      // A null is made into an empty object first, so the recursive call always merges into an
      // object.
      if (existing.is_null()) existing = json::object();
      MergeInto(existing, it.value());
    } else {
      into[it.key()] = it.value();
    }
  }
}

// When a field of the install config is missing, these fall back to pullup type 0, channel 0,
// client type -1, app type 0 and an empty app id.
int32_t PullupType() { return GConfig::Instance().install_config.pullup_type.value_or(0); }
uint64_t ChannelId() { return GConfig::Instance().install_config.channel_id.value_or(0); }
int32_t ClientTypeValue() { return GConfig::Instance().install_config.client_type.value_or(-1); }
int32_t AppType() { return GConfig::Instance().install_config.app_type.value_or(0); }
std::string AppId() { return GConfig::Instance().install_config.app_id.value_or(""); }
const char* Bool(bool value) { return value ? "true" : "false"; }
bool IsNewInstall() { return !GConfig::IsProductInstalled(); }

}  // namespace

void to_json(json& j, const CtrlCodeFlags& flags) {
  j = json{{"is_relate_engine", flags.is_relate_engine},
           {"is_request_envtest", flags.is_request_envtest},
           {"is_show_progress", flags.is_show_progress}};
}

// Bit 0 asks for the environment test, bit 1 relates the engine and bit 2 shows progress. For
// example, ctrl_flags 5 gives envtest and progress but not engine.
CtrlCodeFlags MakeCtrlCodeFlags(int32_t ctrl_flags) {
  CtrlCodeFlags flags;
  flags.is_show_progress = (ctrl_flags & 4) != 0;
  flags.is_relate_engine = (ctrl_flags & 2) != 0;
  flags.is_request_envtest = (ctrl_flags & 1) != 0;
  return flags;
}

CtrlCodeFlags GetCtrlCodeFlags() {
  // Computed once per process, on the first call; later changes to GConfig's ctrl_flags are not
  // seen.
  static const CtrlCodeFlags flags = MakeCtrlCodeFlags(GConfig::Instance().ctrl_flags);
  return flags;
}

// Compact dump (indent -1), with invalid UTF-8 replaced instead of throwing.
std::string CompactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json GetExtraInfo() {
  try {
    json doc = InstallJsonObject();
    // Returns extra_info with whatever type it holds; a parse error is logged and gives null.
    if (doc.is_object() && doc.contains("extra_info")) return doc["extra_info"];
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
  }
  return json();
}

std::string GetReportInfo() {
  // The report info starts as the three ctrl flags; keys from report_info override or extend them.
  json result = GetCtrlCodeFlags();
  try {
    json doc = InstallJsonObject();
    if (doc.is_object() && doc.contains("report_info")) MergeInto(result, doc["report_info"]);
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
  }
  return CompactJson(result);
}

std::string GetApkChannel() {
  try {
    json extra = GetExtraInfo();
    // Only a string apk_channel counts; a number or a missing key gives an empty string.
    if (extra.is_object() && extra.contains("apk_channel") && extra["apk_channel"].is_string()) {
      return extra["apk_channel"].get<std::string>();
    }
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
  }
  return std::string();
}

std::string BuildInstallAppUrl(bool show_env_check) {
  json extra = GetExtraInfo();
  try {
    // On a null extra, operator[] makes an object. On an array or other non-object it throws, and
    // the URL then carries extra_info unchanged.
    extra["source"] = kSourceMarker;
    extra["show_env_check"] = show_env_check;
  } catch (const std::exception& e) {
    LOG("json insert fail, message: {}", e.what());
  }
  // Here report_info is only the ctrl flags, without the install JSON's report_info, unlike in
  // BuildAppUrl.
  return fmt::format(
      "PlayHarbor://app/installAndNoticeDownloader?bcc_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      ChannelId(), UrlEncode(AppId()), AppType(), UrlEncode(GetApkChannel()), ClientTypeValue(),
      UrlEncode(CompactJson(extra)), UrlEncode(CompactJson(json(GetCtrlCodeFlags()))), Bool(IsNewInstall()));
}

std::string BuildAppUrl() {
  const GConfig& config = GConfig::Instance();
  CtrlCodeFlags flags = GetCtrlCodeFlags();
  // Silent when the pullup type is 2 or the engine or progress flag is set. For example, pullup 0
  // with ctrl_flags 4 gives silent=1, and pullup 0 with ctrl_flags 1 gives 0.
  int silent = (PullupType() == 2 || flags.is_relate_engine || flags.is_show_progress) ? 1 : 0;
  json extra = GetExtraInfo();
  try {
    extra["source"] = kSourceMarker;
  } catch (const std::exception& e) {
    LOG("json insert fail, message: {}", e.what());
  }
  // A missing app_pullup_type is sent as 2.
  return fmt::format(
      "PlayHarbor://app/callAppAutoAdaptiveEnv?bcc_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      ChannelId(), UrlEncode(AppId()), AppType(), UrlEncode(CompactJson(extra)), UrlEncode(GetReportInfo()), silent,
      config.install_config.app_pullup_type.value_or(2), ClientTypeValue(), UrlEncode(config.window_config),
      Bool(IsNewInstall()));
}

std::string BuildWindowUrl() {
  // silent is 1 for every pullup type except 1.
  return fmt::format("PlayHarbor://client/windowActive?bcc_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     ChannelId(), UrlEncode(GetReportInfo()), PullupType() != 1 ? 1 : 0, ClientTypeValue());
}

std::string BuildDeviceCheckUrl() {
  // isSdk is always false and silent always 1 in this URL.
  return fmt::format("PlayHarbor://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}",
                     Bool(false), UrlEncode(kSourceMarker), UrlEncode(AppId()), 1,
                     UrlEncode(CompactJson(json(GetCtrlCodeFlags()))));
}

std::string BuildStoreCommandLine(const std::string& url, bool silent) {
  std::map<std::string, std::string> options = {{"from", "1002"}, {"pseudo-protocol", url}};
  // Silent adds the key with an empty value; "from" and "pseudo-protocol" are always present.
  if (silent) options["silent"] = "";
  return BuildCommandLine(options);
}

bool LaunchMarketInstallApp(bool show_env_check) {
  std::string url = BuildInstallAppUrl(show_env_check);
  LOG("send install app protocol {}", url);
  // The store is started without the silent option only when the pullup type is 1.
  return LaunchMarketEx(url, PullupType() != 1);
}

bool LaunchMarketWithApp(std::string& url) {
  // The URL is written to the caller's string whatever the launch result is.
  url = BuildAppUrl();
  return LaunchMarketEx(url, PullupType() != 1);
}

bool LaunchMarketActivateWindow(std::string& url) {
  url = BuildWindowUrl();
  return LaunchMarketEx(url, PullupType() != 1);
}

bool LaunchMarketEx(const std::string& url, bool silent) {
  // A running store process gets the URL over IPC. Only when no process is found, or the send
  // fails, is the executable started instead.
  if (FindProcessIdByName(kStoreProcessName) != 0) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::ZwyzAppstore, kMsgLaunchProtocol,
                                                   json{{"content", url}}, true);
    if (ipc::IpcContext::Send(packet, true)) return true;
    LOG("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  std::string command_line = BuildStoreCommandLine(url, silent);
  // The store executable is taken from the PlayHarbor component's version folder.
  std::string folder = MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true);
  std::string program = platform::winpath::Join(folder, kStoreProcessName);
  uint32_t error = ShellExecuteAndWait(program, command_line, false, "", true, 0);
  // Any nonzero code from ShellExecuteAndWait is logged with the URL and returned as false; 0
  // returns true.
  if (error != 0) {
    LOG("execute store fail, error_code: {}, protocol_string: {}", error, url);
    return false;
  }
  return true;
}
