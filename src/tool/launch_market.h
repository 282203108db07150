// Hands control to the installed store client "PlayHarbor.exe" with a
// pseudo-protocol URL: over IPC when it runs, else by starting it with the
// URL on its command line.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr int32_t kMsgLaunchProtocol = 10003;
inline constexpr const char kStoreProcessName[] = "PlayHarbor.exe";

// The control bits of the configuration's ctrl_flags, fixed at first use.
struct CtrlCodeFlags {
  bool is_show_progress = false;    // bit value 4
  bool is_relate_engine = false;    // bit value 2
  bool is_request_envtest = false;  // bit value 1
};
void to_json(nlohmann::json& j, const CtrlCodeFlags& flags);

// The flags of `ctrl_flags`.
CtrlCodeFlags MakeCtrlCodeFlags(int32_t ctrl_flags);
// A copy of the process-wide flags, made once from GConfig ctrl_flags.
CtrlCodeFlags GetCtrlCodeFlags();

// The install JSON's "extra_info" value (any type); null when the JSON or
// the key is missing. Errors are logged.
nlohmann::json GetExtraInfo();
// Compact JSON of the flags object with the install JSON's "report_info"
// object merged in (key by key, objects recursively); after an error, the
// object as far as the merge got.
std::string GetReportInfo();
// The text under "apk_channel" of the extra info; empty otherwise.
std::string GetApkChannel();

// Compact JSON text with sorted keys; invalid UTF-8 is replaced.
std::string CompactJson(const nlohmann::json& value);

// URL builders. Every value placed in the query is URL-encoded, so no value
// can add keys of its own; identifiers made of letters, digits, ".", "-",
// "_" and "~" come out unchanged.
std::string BuildInstallAppUrl(bool show_env_check);
std::string BuildAppUrl();
std::string BuildWindowUrl();
std::string BuildDeviceCheckUrl();

// The store's command line: --from "1002" --pseudo-protocol "<url>" and,
// when silent, --silent "".
std::string BuildStoreCommandLine(const std::string& url, bool silent);

// Builders plus LaunchMarketEx (silent = pullup_type is not 1). The URL
// variants store the URL into `url` for the caller's report.
bool LaunchMarketInstallApp(bool show_env_check);
bool LaunchMarketWithApp(std::string& url);
bool LaunchMarketActivateWindow(std::string& url);

// When a "PlayHarbor.exe" runs, sends the URL as IPC message 10003 to
// client type 40001 (elevated channel); when none runs or the send fails,
// starts "PlayHarbor.exe" from the main client's version folder (created
// when missing) with the store command line, without waiting. True when the
// URL was delivered or the program started.
bool LaunchMarketEx(const std::string& url, bool silent);
