// The SQLite files of the product's "db" folder that hold key/value rows
// (table `configs`), shared by the gateway fetchers' disk copies and the
// installer's local tables. A table whose file failed to open stays usable
// and does nothing; no failure is logged or raised.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
