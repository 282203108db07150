// The installer's small SQLite files in the product's "db" folder:
// Configs.db and OTable.db (key/value table `configs`) and
// install_states.db (table `install_states`). A table whose file failed to
// open stays usable and does nothing; no failure is logged or raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/data/client_update_info.h"
#include "impl/install_interface.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

// Writers wait this long for another process's lock instead of failing at
// once, so a concurrent writer does not drop rows silently.
inline constexpr int kLocalTableBusyTimeoutMs = 1000;

class SqliteDatabase {
 public:
  // True when the file is open.
  bool IsOpen() const { return db_ != nullptr; }

 protected:
  SqliteDatabase() = default;
  // Creates the parent folders, opens or creates `path` (Windows or host
  // path; a new file gets mode 0600), runs `create_sql`, then WAL mode and
  // synchronous FULL. On any error the object has no database.
  void Open(const std::string& path, const std::string& create_sql);

  std::shared_ptr<SQLite::Database> db_;
};

namespace config_table {

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // plain in memory; stored enciphered when encrypt
};

inline constexpr const char kCreateConfigsSql[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,"
    "value TEXT,encrypt int,json_data TEXT)";

class ConfigTable : public SqliteDatabase {
 public:
  // Opens `path` with the `configs` table.
  explicit ConfigTable(const std::string& path);
  virtual ~ConfigTable() = default;

  // Writes (REPLACE) the row; json_data is enciphered with the machine id
  // when encrypt is set. False without a database or on an engine error.
  bool Set(const ConfigRow& row);
  // The row of `key`; nullopt when absent, for an empty key, or on error.
  std::optional<ConfigRow> Get(std::string_view key);
  // Deletes the row of `key`; errors are swallowed.
  void Remove(std::string_view key);

 protected:
  virtual ConfigRow ReadRow(SQLite::Statement& statement);
};

}  // namespace config_table

// The key material of enciphered rows: the machine id text.
std::string LocalTableCipherKey();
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
