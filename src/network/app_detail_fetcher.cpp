/*
 * Fetches app information from the gateway's app-detail path for two callers. RequestAppInfo hands
 * back the reply's raw "data" text, trying libcurl with short limits and then WinHTTP.
 * GetAppDetail returns a typed AppDetail: first from a process-wide memory cache, else from one
 * libcurl post, and from a Configs.db copy when the reply cannot be read. Both build the same
 * request body from the environment record and parse through ParseBoundedJson. The memory cache is
 * filled only by successful fetches, and its lock is never held across a network call.
 */
#include "network/app_detail_fetcher.h"

#include <exception>
#include <map>
#include <mutex>

#include "common/data/config_table.h"
#include "foundation/bounded_json.h"
#include "foundation/json_number.h"
#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "network/env_info.h"
#include "network/gateway_headers.h"
#include "network/gateway_identity.h"
#include "network/winhttp_client.h"
#include "platform/winpath.h"

namespace network {
namespace {

constexpr const char* kPath = "/v3/zwyz_get_app_detail";

// Only GetAppDetail adds entries and nothing in this file removes them, so a detail fetched once
// is served for the rest of the process.
struct AppDetailCache {
  std::mutex mutex;
  std::map<std::string, AppDetail> entries;
};

AppDetailCache& Cache() {
  static AppDetailCache cache;
  return cache;
}

std::string ConfigsDbPath() {
  std::string folder = ProductEnv::Instance().GetUserDataDirectory(UserDataDirectory::Db, true);
  return platform::winpath::Join(folder, "Configs.db");
}

}  // namespace

// A missing required key throws out of at(); every caller in this file catches it, and only
// "developer" may be absent.
void from_json(const nlohmann::json& j, AppDetail& d) {
  j.at("pkg_name").get_to(d.pkg_name);
  j.at("app_name").get_to(d.app_name);
  j.at("icon").get_to(d.icon);
  j.at("downloader_icon").get_to(d.downloader_icon);
  d.game_type = JsonNumberAs<int32_t>(j.at("game_type"));
  if (j.contains("developer")) d.developer = j.at("developer").get<std::string>();
}

void to_json(nlohmann::json& j, const AppDetail& d) {
  j = nlohmann::json{{"pkg_name", d.pkg_name},
                     {"app_name", d.app_name},
                     {"icon", d.icon},
                     {"downloader_icon", d.downloader_icon},
                     {"game_type", d.game_type}};
  // Leaving "developer" out when unset makes a stored copy read back as an empty optional rather
  // than an empty string.
  if (d.developer) j["developer"] = *d.developer;
}

std::string MakeAppDetailBody(const std::string& pkg_name) {
  return nlohmann::json{{"pkg_name", pkg_name}, {"env_info", GetEnvInfo()}}.dump();
}

// For pkg_name "com.example.game" the key is "velmars.com.example.game.fetcher.cache.app_detail";
// GetAppDetail uses the same key to write and read the disk copy.
std::string AppDetailCacheKey(const std::string& pkg_name) {
  return "velmars." + pkg_name + ".fetcher.cache.app_detail";
}

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  std::string body;
  // Dumping throws on text that is not valid UTF-8, for example in an environment field, which
  // ends the request before any network traffic.
  try {
    body = MakeAppDetailBody(pkg_name);
  } catch (const std::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  const std::string url = GatewayUrl(kPath);
  HttpResponse response = CurlGatewayPost(url, body, 2000, 2000);
  LOG("retry update api, http code: {} error code: {} url: {}", response.http_code, response.error_code, url);
  if (GatewayRequestFailed(response)) {
    LOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = WinHttpGatewayPost(url, body);
    if (GatewayRequestFailed(response)) {
      LOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return std::nullopt;
    }
  }
  std::string parse_error;
  std::optional<std::string> data = AppInfoOfReply(response.body, &parse_error);
  // parse_error tells the three outcomes apart: data present, unreadable text (message set), or a
  // readable reply that failed the code/data check (message still empty, so the whole reply is
  // logged).
  if (data) {
    LOG("app_info:{}", *data);
  } else if (!parse_error.empty()) {
    LOG("json parse fail, {}", parse_error);
  } else {
    LOG("response check fail, url:{}", url);
    LOG("response check fail, http header:{}", response.header);
    LOG("response check fail, http response:{}", response.body);
  }
  return data;
}

std::optional<std::string> AppInfoOfReply(const std::string& body, std::string* parse_error) {
  try {
    nlohmann::json reply = ParseBoundedJson(body);
    bool ok = reply.is_object() && reply.contains("code") && reply.contains("data") && reply["code"].is_number() &&
              reply["code"] == 0;
    if (!ok) return std::nullopt;
    return reply["data"].dump();
  } catch (const std::exception& e) {
    *parse_error = e.what();
    return std::nullopt;
  }
}

std::optional<AppDetail> AppDetailOfReply(const std::string& body, const std::string& pkg_name) {
  try {
    nlohmann::json reply = ParseBoundedJson(body);
    // operator[] on the parsed copy inserts null for a missing key, and reading fields from that
    // null throws, so a missing level at any depth ends in the catch and gives nullopt.
    return reply["data"]["apps"][pkg_name].get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AppDetail> GetAppDetail(const std::string& pkg_name) {
  {
    std::lock_guard<std::mutex> lock(Cache().mutex);
    auto it = Cache().entries.find(pkg_name);
    if (it != Cache().entries.end()) return it->second;
  }
  try {
    std::string body = MakeAppDetailBody(pkg_name);
    // The zero limits are passed on unchanged to CurlPost, and this path has no WinHTTP fallback.
    HttpResponse response = CurlGatewayPost(GatewayUrl(kPath), body, 0, 0);
    if (GatewayRequestFailed(response)) return std::nullopt;

    std::optional<AppDetail> fetched = AppDetailOfReply(response.body, pkg_name);
    // The disk copy is written before the memory cache, so if opening or writing the table throws,
    // the catch returns nullopt and the memory cache stays unfilled.
    config_table::ConfigTable table(ConfigsDbPath());
    const std::string key = AppDetailCacheKey(pkg_name);
    if (fetched) {
      table.Set({key, nlohmann::json(*fetched).dump(), false, ""});
      std::lock_guard<std::mutex> lock(Cache().mutex);
      Cache().entries[pkg_name] = *fetched;
      return fetched;
    }
    // A copy read from disk is not put into the memory cache, so each later call tries the network
    // again first.
    std::optional<config_table::ConfigRow> row = table.Get(key);
    if (!row) return std::nullopt;
    return ParseBoundedJson(row->value).get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace network
