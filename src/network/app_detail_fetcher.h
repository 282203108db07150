// What the gateway's app-detail operation says about one app of the store:
// the whole "data" object for the install core, and the app's name and
// icons for the install window (cached in memory and in Configs.db).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace network {

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;
};

// Required keys throw the JSON library's out-of-range (403) or type errors
// (302/304; 302 also for a "game_type" float outside int32); "developer" is
// read only when present and written only when set.
void from_json(const nlohmann::json& j, AppDetail& detail);
void to_json(nlohmann::json& j, const AppDetail& detail);

// {"env_info": ..., "pkg_name": name}, compact.
std::string MakeAppDetailBody(const std::string& pkg_name);

// Key of the disk copy in Configs.db.
std::string AppDetailCacheKey(const std::string& pkg_name);

// The compact JSON of the reply's "data" when the reply holds "code" 0 and
// "data"; nothing on any failure (each logged). libcurl with 2000 ms limits,
// then one WinHTTP-style post. Never throws.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);

// The compact JSON of an app-information reply's "data" when the reply is an
// object holding "code" 0 and "data"; nullopt otherwise, with the JSON
// library's message in *parse_error when the text cannot be read (left alone
// for a reply that fails the check). Never throws.
std::optional<std::string> AppInfoOfReply(const std::string& body, std::string* parse_error);

// The detail of `pkg_name` in an app-detail reply (data.apps.<pkg_name>);
// nullopt when the reply does not hold a readable one. Never throws.
std::optional<AppDetail> AppDetailOfReply(const std::string& body, const std::string& pkg_name);

// The app's detail: from the process's memory cache, else one libcurl post
// (no time limit of its own, no retry, no fallback). A transport failure
// gives nothing; a reply that does not hold the detail gives the Configs.db
// copy when there is one. A fetched detail is written to Configs.db and the
// memory cache. Never throws.
std::optional<AppDetail> GetAppDetail(const std::string& pkg_name);

}  // namespace network
