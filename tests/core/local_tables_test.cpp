/*
 * Tests the SQLite-backed local tables by writing through their classes and reading the files back
 * with the sqlite3 tool. The tables are the OEM table, the install state table and config tables.
 * The tests cover schemas, stored JSON, journal mode and file permissions; replacing and
 * encrypting rows and treating keys as data; rejecting stored component lists that don't parse; a
 * table whose file can't be opened; and a write that must wait for another connection's lock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"
#include "tool/local_tables.h"

namespace {

using testing_support::Sqlite;

data::ClientUpdateInfo SampleInfo() {
  data::ClientUpdateInfo info;
  info.version = "3.0.1";
  info.exp_id = "exp7";
  // Fields are in the order size, type, name, url, md5, version, matching the JSON read back
  // below.
  info.components.push_back({123, 1, "main", "https://h/a.7z", "ABC", "3.0.1.0"});
  return info;
}

TEST(LocalTablesTest, SchemasAndRowsReadBackWithSqlite3) {
  testing_support::TestSysroot sysroot;
  {
    oem::OemTable oem;
    ASSERT_TRUE(oem.IsOpen());
    oem.SetClientUpdateInfo(2000, SampleInfo());
    InstallStateTable states;
    StoreTaskRecord record;
    record.pkgname = "com.a";
    record.status = "Installing";
    record.source = "";
    record.notify_source = 2;
    EXPECT_TRUE(states.Save(record));
    config_table::ConfigTable configs(LocalTablePath("Configs.db"));
    // Row fields are key, value, encrypt and json_data.
    EXPECT_TRUE(configs.Set({"velmars.com.a.fetcher.cache.app_detail", "{}", false, ""}));
  }
  std::filesystem::path db = sysroot.Host(LocalTablePath(""));
  const std::string configs_schema =
      "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt "
      "int,json_data TEXT)";
  // The OEM table and a config table share the same configs schema.
  EXPECT_NE(Sqlite(db / "OTable.db", ".schema configs").find(configs_schema), std::string::npos);
  EXPECT_NE(Sqlite(db / "Configs.db", ".schema configs").find(configs_schema), std::string::npos);
  EXPECT_NE(Sqlite(db / "install_states.db", ".schema install_states")
                .find("CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
                      "unique,install_state TEXT)"),
            std::string::npos);
  // The info is stored as JSON with sorted keys, under a key ending in the channel id 2000.
  // encrypt is 0 and json_data is empty.
  EXPECT_EQ(Sqlite(db / "OTable.db", "SELECT key, value, encrypt, json_data FROM configs"),
            "oem.channel.client_update_info.2000|{\"components\":[{\"md5\":\"ABC\",\"name\":\"main\",\"size\":123,"
            "\"type\":1,\"url\":\"https://h/a.7z\",\"version\":\"3.0.1.0\"}],\"exp_id\":\"exp7\",\"version\":\"3.0.1\"}"
            "|0|\n");
  // The whole record is stored as JSON under its package name, including fields never set, which
  // keep their empty or default values.
  EXPECT_EQ(Sqlite(db / "install_states.db", "SELECT package_name, install_state FROM install_states"),
            "com.a|{\"actualPkgname\":\"\",\"completedLength\":\"\",\"downloadSpeed\":\"\",\"engineProgress\":false,"
            "\"gameType\":0,\"installing_market\":false,\"notify_source\":2,\"percent\":\"\",\"pkgname\":\"com.a\","
            "\"source\":\"\",\"status\":\"Installing\",\"totalLength\":\"\"}\n");
  // The table is expected to use write-ahead logging.
  EXPECT_EQ(Sqlite(db / "OTable.db", "PRAGMA journal_mode"), "wal\n");
  struct stat st {};
  ASSERT_EQ(::stat((db / "OTable.db").c_str(), &st), 0);
  // The database file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalTablesTest, ConfigTableRowsKeysAndCipher) {
  testing_support::TestSysroot sysroot;
  config_table::ConfigTable table(LocalTablePath("Configs.db"));
  EXPECT_EQ(table.Get(""), std::nullopt);
  table.Remove("");
  ASSERT_TRUE(table.Set({"k", "v1", false, ""}));
  // Setting an existing key replaces the row rather than adding one.
  ASSERT_TRUE(table.Set({"k", "v2", true, "secret"}));
  auto row = table.Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "v2");
  EXPECT_TRUE(row->encrypt);
  EXPECT_EQ(row->json_data, "secret");
  std::filesystem::path db = sysroot.Host(LocalTablePath("Configs.db"));
  // One row remains, but its id is 2. The replace removed the old row and inserted a new one, so
  // the autoincrement id moved on.
  EXPECT_EQ(Sqlite(db, "SELECT count(*), max(id) FROM configs"), "1|2\n");
  // With encrypt set, the stored json_data is not the plain text, yet Get returns "secret"
  // decrypted.
  EXPECT_EQ(Sqlite(db, "SELECT json_data = 'secret' FROM configs"), "0\n");
  // A key is data, never SQL.
  std::string hostile = "x' OR '1'='1";
  EXPECT_EQ(table.Get(hostile), std::nullopt);
  table.Remove(hostile);
  // The quoted key neither matched nor deleted the real row.
  EXPECT_TRUE(table.Get("k"));
  table.Remove("k");
  EXPECT_EQ(table.Get("k"), std::nullopt);
}

TEST(LocalTablesTest, StoredComponentListsThatDoNotParseReadAsNone) {
  testing_support::TestSysroot sysroot;
  oem::OemTable oem;
  struct Case {
    const char* value;
    bool ok;
  };
  // A stored value is accepted only with a string version and a components array whose entries
  // have every field. A missing exp_id reads back as nullopt.
  std::vector<Case> cases = {
      {R"({"version":"1","components":[]})", true},
      {R"({"components":[]})", false},
      {R"({"version":"1"})", false},
      {R"({"version":1,"components":[]})", false},
      {R"({"version":"1","components":[{"size":1}]})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(oem.Set({oem::ClientUpdateInfoKey(5), c.value, false, ""}));
    auto info = oem.GetClientUpdateInfo(5);
    EXPECT_EQ(info.has_value(), c.ok) << c.value;
    if (info) {
      EXPECT_FALSE(info->exp_id.has_value());
    }
  }
  // A channel with no row reads as nullopt as well.
  EXPECT_EQ(oem.GetClientUpdateInfo(6), std::nullopt);
}

TEST(LocalTablesTest, UnopenableFileLeavesAnInertTable) {
  testing_support::TestSysroot sysroot;
  std::filesystem::path dir = sysroot.path() / "ro";
  // Opening fails because the path is a folder, which leaves a table that is not open.
  std::filesystem::create_directories(dir / "OTable.db");  // a folder where the file should be
  oem::OemTable oem((dir / "OTable.db").string());
  EXPECT_FALSE(oem.IsOpen());
  EXPECT_EQ(oem.GetClientUpdateInfo(2000), std::nullopt);
  // A write to a table that is not open is ignored without throwing, while Save reports false.
  oem.SetClientUpdateInfo(2000, SampleInfo());
  InstallStateTable states((dir / "OTable.db").string());
  EXPECT_FALSE(states.Save(StoreTaskRecord{}));
}

TEST(LocalTablesTest, WriterWaitsForAConcurrentWriter) {
  testing_support::TestSysroot sysroot;
  InstallStateTable states;
  ASSERT_TRUE(states.IsOpen());
  std::filesystem::path db = sysroot.Host(LocalTablePath("install_states.db"));
  // A second connection takes the write lock with BEGIN IMMEDIATE and commits after 200 ms.
  SQLite::Database other(db.string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  StoreTaskRecord record;
  record.pkgname = "com.wait";
  // Save has to wait for the lock rather than fail, so it returns true only after the other
  // connection commits.
  EXPECT_TRUE(states.Save(record));
  release.join();
  EXPECT_EQ(Sqlite(db, "SELECT package_name FROM install_states"), "com.wait\n");
}

}  // namespace
