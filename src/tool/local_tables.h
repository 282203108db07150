// The installer's small SQLite files in the product's "db" folder:
// Configs.db and OTable.db (key/value table `configs`, see
// common/data/config_table.h) and install_states.db (table
// `install_states`). A table whose file failed to open stays usable and
// does nothing; no failure is logged or raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/data/client_update_info.h"
#include "common/data/config_table.h"
#include "tool/store_task_record.h"

// Windows path of `file_name` in the product's "db" folder.
std::string LocalTablePath(const std::string& file_name);

// The stored component list, or nullopt when it does not parse or misses a
// required key.
std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text);

namespace oem {

// "oem.channel.client_update_info.{channel}"
std::string ClientUpdateInfoKey(uint64_t channel_id);

class OemTable : public config_table::ConfigTable {
 public:
  OemTable();  // OTable.db in the db folder
  explicit OemTable(const std::string& path);

  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

}  // namespace oem

inline constexpr const char kCreateInstallStatesSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

class InstallStateTable : public SqliteDatabase {
 public:
  InstallStateTable();  // install_states.db in the db folder
  explicit InstallStateTable(const std::string& path);

  // REPLACE of (pkgname, compact JSON of the record). False without a
  // database or on an engine error.
  bool Save(const StoreTaskRecord& record);
};
