// The store-facing download task: what the installer tells the store client
// about the target app (IPC message 80001) and keeps in install_states.db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The download progress inside a store task record.
struct StoreDownloadProgress {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};
void to_json(nlohmann::json& j, const StoreDownloadProgress& p);

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> ntgamead_id;
  std::optional<std::string> ntgamead_pos_id;
  std::optional<std::string> ntgamead_scene_id;
  std::optional<std::string> ntgamead_card_id;
  std::optional<int32_t> is_ntgamead;
  std::optional<std::string> appname;
};
void to_json(nlohmann::json& j, const AppletReportInfo& info);

// The store-facing download task (message 80001, install_states.db).
// Optional members are written only when set.
struct StoreTaskRecord {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<StoreDownloadProgress> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};
void to_json(nlohmann::json& j, const StoreTaskRecord& record);
