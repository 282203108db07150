/*
 * Serializes the store task record and its nested progress and report objects to JSON. Required
 * members always appear under fixed keys. Each optional member is added only when it holds a
 * value, so an empty optional leaves its key out instead of writing null.
 */
#include "tool/store_task_record.h"

namespace {
template <typename T>
void PutIfSet(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  // Nested structs go through their own to_json overloads here, so progress_info and
  // applet_report_info become nested objects when set.
  if (value) j[key] = *value;
}
}  // namespace

void to_json(nlohmann::json& j, const StoreDownloadProgress& p) {
  j = nlohmann::json{{"percent", p.percent},
                     {"completed_length", p.completed_length},
                     {"total_length", p.total_length},
                     {"download_speed", p.download_speed}};
}

void to_json(nlohmann::json& j, const AppletReportInfo& info) {
  // Starting from an empty object means a report with nothing set serializes to {} and not null.
  j = nlohmann::json::object();
  PutIfSet(j, "from_source", info.from_source);
  PutIfSet(j, "ntgamead_id", info.ntgamead_id);
  PutIfSet(j, "ntgamead_pos_id", info.ntgamead_pos_id);
  PutIfSet(j, "ntgamead_scene_id", info.ntgamead_scene_id);
  PutIfSet(j, "ntgamead_card_id", info.ntgamead_card_id);
  PutIfSet(j, "is_ntgamead", info.is_ntgamead);
  PutIfSet(j, "appname", info.appname);
}

void to_json(nlohmann::json& j, const StoreTaskRecord& r) {
  j = nlohmann::json{{"pkgname", r.pkgname},
                     {"actualPkgname", r.actualPkgname},
                     {"percent", r.percent},
                     {"status", r.status},
                     {"completedLength", r.completedLength},
                     {"totalLength", r.totalLength},
                     {"downloadSpeed", r.downloadSpeed},
                     {"engineProgress", r.engineProgress}};
  PutIfSet(j, "engine_name", r.engine_name);
  // gameType and installing_market hold values by default, so they appear unless cleared.
  PutIfSet(j, "gameType", r.gameType);
  PutIfSet(j, "installing_market", r.installing_market);
  PutIfSet(j, "last_modify_utc_ms", r.last_modify_utc_ms);
  PutIfSet(j, "source", r.source);
  PutIfSet(j, "code", r.code);
  PutIfSet(j, "notify_source", r.notify_source);
  PutIfSet(j, "recommend_id", r.recommend_id);
  PutIfSet(j, "progress_info", r.progress_info);
  PutIfSet(j, "first_launch", r.first_launch);
  PutIfSet(j, "applet_report_info", r.applet_report_info);
  PutIfSet(j, "from_source", r.from_source);
}
