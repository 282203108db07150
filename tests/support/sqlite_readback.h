// Reading SQLite files back the way a person would: with the sqlite3
// command line program, independent of the code under test.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_sysroot.h"

namespace testing_support {

// Runs `sql` on the database file `db` with sqlite3 and returns what it
// prints (rows as a|b|c lines). A non-zero exit is a test failure.
std::string Sqlite(const std::filesystem::path& db, const std::string& sql);

// Sqlite on the machine's registry (<sysroot>/registry.db).
std::string RegistrySql(const TestSysroot& sysroot, const std::string& sql);

// name|type|text of every value under hive\key ("HKLM", "Software\\X"), one
// line each in write order. REG_QWORD (11) is shown as a decimal number,
// every other type as its data decoded from UTF-16LE (NULs dropped).
std::string RegistryValues(const TestSysroot& sysroot, const std::string& hive, const std::string& key);

}  // namespace testing_support
