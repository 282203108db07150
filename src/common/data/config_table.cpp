/*
 * Opens a SQLite file of key/value rows and reads and writes single rows of its configs table.
 * SqliteDatabase::Open sets db_ only once the file is prepared, the schema exists and WAL with
 * full sync is set. Each ConfigTable call first checks db_ and turns any engine exception into
 * false, nullopt or nothing. Set enciphers json_data before binding and ReadRow deciphers it after
 * reading, so callers see only plain text.
 */
#include "common/data/config_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>

#include "foundation/hash.h"
#include "foundation/product_services.h"
#include "platform/safe_open.h"
#include "platform/winpath.h"

std::string LocalTableCipherKey() { return product::MachineGuid(); }

void SqliteDatabase::Open(const std::string& path, const std::string& create_sql) {
  try {
    std::filesystem::path host = platform::winpath::ToHostOrInvalid(path);
    std::error_code ec;
    std::filesystem::create_directories(host.parent_path(), ec);
    // Private to the user before the engine writes anything into it; a
    // FIFO or a link in its place is not handed to the engine.
    if (platform::PrepareDatabaseFile(host)) {
      db_.reset();
      return;
    }
    auto db = std::make_shared<SQLite::Database>(host.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 kLocalTableBusyTimeoutMs);
    // Runs on every open, so create_sql must tolerate an existing table, as IF NOT EXISTS does.
    db->exec(create_sql);
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    db_ = std::move(db);
  } catch (const std::exception&) {
    db_.reset();
  }
}

namespace config_table {

ConfigTable::ConfigTable(const std::string& path) { Open(path, kCreateConfigsSql); }

bool ConfigTable::Set(const ConfigRow& row) {
  if (!db_) return false;
  try {
    // REPLACE deletes a row with the same unique key before inserting, so an overwritten row gets
    // a new id.
    SQLite::Statement statement(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    statement.bind(1, row.key);
    statement.bind(2, row.value);
    statement.bind(3, row.encrypt ? 1 : 0);
    statement.bind(4, row.encrypt ? XxteaEncryptBase64(LocalTableCipherKey(), row.json_data) : row.json_data);
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::Get(std::string_view key) {
  if (!db_ || key.empty()) return std::nullopt;
  try {
    SQLite::Statement statement(*db_, "SELECT * FROM configs where key=?");
    statement.bind(1, std::string(key));
    if (!statement.executeStep()) return std::nullopt;
    return ReadRow(statement);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Remove(std::string_view key) {
  if (!db_ || key.empty()) return;
  try {
    SQLite::Statement statement(*db_, "DELETE FROM configs where key=?");
    statement.bind(1, std::string(key));
    statement.exec();
  } catch (const std::exception&) {
  }
}

// The column indices follow SELECT * over kCreateConfigsSql: 0 is id, 1 key, 2 value, 3 encrypt, 4
// json_data.
ConfigRow ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRow row;
  row.key = statement.getColumn(1).getString();
  row.value = statement.getColumn(2).getString();
  row.encrypt = statement.getColumn(3).getInt() != 0;
  row.json_data = statement.getColumn(4).getString();
  if (row.encrypt) row.json_data = XxteaDecryptBase64(LocalTableCipherKey(), row.json_data);
  return row;
}

}  // namespace config_table
