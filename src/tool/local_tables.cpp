/*
 * Implements the local SQLite tables. The OEM table keeps each channel's client-update info as
 * JSON text under a per-channel key in the inherited key/value store. The install-state table
 * keeps one JSON row per package name. Parse and dump failures are caught and turned into nullopt,
 * a skipped write or false.
 */
#include "tool/local_tables.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "foundation/bounded_json.h"

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text) {
  try {
    // Any exception from parsing or from the typed conversion ends in nullopt.
    return ParseBoundedJson(text).get<data::ClientUpdateInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace oem {

std::string ClientUpdateInfoKey(uint64_t channel_id) {
  // Channel 7 gives "oem.channel.client_update_info.7", so each channel has its own row.
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

OemTable::OemTable() : ConfigTable(LocalTablePath("OTable.db")) {}
OemTable::OemTable(const std::string& path) : ConfigTable(path) {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  std::optional<config_table::ConfigRow> row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  return ParseClientUpdateInfo(row->value);
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  config_table::ConfigRow row;
  row.key = ClientUpdateInfoKey(channel_id);
  try {
    row.value = nlohmann::json(info).dump();
  } catch (const std::exception&) {
    return;  // text that cannot be dumped is not stored
  }
  Set(row);
}

}  // namespace oem

InstallStateTable::InstallStateTable() { Open(LocalTablePath("install_states.db"), kCreateInstallStatesSql); }
InstallStateTable::InstallStateTable(const std::string& path) { Open(path, kCreateInstallStatesSql); }

bool InstallStateTable::Save(const StoreTaskRecord& record) {
  if (!db_) return false;
  try {
    // REPLACE on the unique package_name column overwrites an earlier row for the same package
    // instead of adding a second one.
    SQLite::Statement statement(*db_, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    statement.bind(1, record.pkgname);
    statement.bind(2, nlohmann::json(record).dump());
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;  // a failed write is not reported as saved
  }
}
