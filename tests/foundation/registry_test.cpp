/*
 * Tests the foundation registry helpers against the sqlite-backed registry that a TestSysroot
 * provides. Inject writes raw key and value rows straight into the reg_keys and reg_values tables,
 * so reads can be checked against stored bytes the helpers would never write. RegistrySql also
 * reads those tables back, so writes are checked by their exact stored type and bytes. Strings are
 * stored as UTF-16LE with a zero terminator, and qwords as eight little-endian bytes.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

using testing_support::RegistrySql;
using testing_support::TestSysroot;

namespace {

constexpr const char* kKey = "SOFTWARE\\Corvane\\PlayHarbor";

// Puts one value (with its key rows) into HKLM\<kKey> with the sqlite3
// program, as a person or another program might.
void Inject(const TestSysroot& root, const std::string& name, int type, const std::string& hex) {
  // CreateKey on the empty path runs here only so that the tables exist before the raw INSERTs.
  platform::reg::CreateKey(HKEY_LOCAL_MACHINE, "");  // makes the schema
  // INSERT OR IGNORE lets repeated calls share the key rows, and INSERT OR REPLACE lets a value
  // name be injected again; the name and hex are spliced into the SQL text as given.
  RegistrySql(root,
              "INSERT OR IGNORE INTO reg_keys VALUES('HKLM','SOFTWARE'),('HKLM','SOFTWARE\\Corvane'),"
              "('HKLM','SOFTWARE\\Corvane\\PlayHarbor');"
              "INSERT OR REPLACE INTO reg_values VALUES('HKLM','SOFTWARE\\Corvane\\PlayHarbor','" +
                  name + "'," + std::to_string(type) + ",X'" + hex + "');");
}

}  // namespace

// Only types 1 and 2 are read as strings, and the data must hold a zero UTF-16 unit, with the text
// ending at the first one. No terminator, zero bytes, an odd size or a single byte give the
// fallback. A lone zero unit gives "", and type 2 comes back unexpanded.
TEST(RegistryOps, ReadStringFollowsTheStoredBytes) {
  TestSysroot root;
  struct Case {
    const char* name;
    int type;
    const char* hex;
    const char* expected;
  } cases[] = {
      {"no_terminator", 1, "610062006300", "fallback"},
      {"terminated", 1, "6100620063000000", "abc"},
      {"embedded_zero", 1, "61006200630000006400650066000000", "abc"},
      {"one_zero_unit", 1, "0000", ""},
      {"zero_bytes", 1, "", "fallback"},
      {"odd_size", 1, "610062000000FF", "fallback"},
      {"one_byte", 1, "00", "fallback"},
      {"expand", 2, "250054004D00500025000000", "%TMP%"},
      {"multi", 7, "6100000062000000000000", "fallback"},
      {"binary", 3, "61000000", "fallback"},
      {"dword", 4, "01000000", "fallback"},
      {"chinese", 1, "2D4E87650000", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) Inject(root, c.name, c.type, c.hex);
  for (const auto& c : cases) {
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, c.name, "fallback"), c.expected) << c.name;
  }
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "missing", "fb"), "fb");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", "x", "fb"), "fb");
  // Arguments end at their first zero character.
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, std::string_view("expand\0junk", 11), "fb"), "%TMP%");
}

// Only type 11 counts as a qword. Shorter data is zero-extended, so "2A00" gives 42, while nine
// bytes are refused like any other type, and HasRegistryQword follows the same rule.
TEST(RegistryOps, ReadQwordOnlyFromQwordValues) {
  TestSysroot root;
  struct Case {
    const char* name;
    int type;
    const char* hex;
    uint64_t expected;
    bool has;
  } cases[] = {
      {"qword", 11, "0807060504030201", 0x0102030405060708ull, true},
      {"short_qword", 11, "2A00", 42, true},
      {"long_qword", 11, "010000000000000000", 7, false},
      {"dword", 4, "2A000000", 7, false},
      {"string", 1, "31000000", 7, false},
      {"binary", 3, "0100000000000000", 7, false},
  };
  for (const auto& c : cases) Inject(root, c.name, c.type, c.hex);
  for (const auto& c : cases) {
    EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, kKey, c.name, 7), c.expected) << c.name;
    EXPECT_EQ(HasRegistryQword(HKEY_LOCAL_MACHINE, kKey, c.name), c.has) << c.name;
  }
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, kKey, "missing", 9), 9u);
  EXPECT_FALSE(HasRegistryQword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", "qword"));
}

// Strings are written as type 1 with a two-byte terminator. "ab\0cd" is cut at the zero, "" stores
// one zero unit, and the qword is stored low byte first.
TEST(RegistryOps, WritesStoreRegSzAndRegQwordBytes) {
  TestSysroot root;
  EXPECT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kKey, "InstallPath", "D:\\PlayHarbor"));
  EXPECT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kKey, "Cut", std::string_view("ab\0cd", 5)));
  EXPECT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kKey, "Empty", ""));
  EXPECT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, "Software\\A\\B\\C", "OemCounter", 0x1122334455667788ull));
  EXPECT_EQ(RegistrySql(root, "SELECT hive, path, name, type, hex(data) FROM reg_values ORDER BY rowid"),
            "HKLM|SOFTWARE\\Corvane\\PlayHarbor|InstallPath|1|"
            "44003A005C0050006C006100790048006100720062006F0072000000\n"
            "HKLM|SOFTWARE\\Corvane\\PlayHarbor|Cut|1|610062000000\n"
            "HKLM|SOFTWARE\\Corvane\\PlayHarbor|Empty|1|0000\n"
            "HKCU|Software\\A\\B\\C|OemCounter|11|8877665544332211\n");
  // Value names are matched regardless of case, so "installpath" finds "InstallPath".
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "installpath", ""), "D:\\PlayHarbor");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "Empty", "fb"), "");
  EXPECT_EQ(ReadRegistryQword(HKEY_CURRENT_USER, "Software\\A\\B\\C", "OemCounter", 0), 0x1122334455667788ull);
  EXPECT_TRUE(HasRegistryQword(HKEY_CURRENT_USER, "Software\\A\\B\\C", "OemCounter"));
  // Overwriting changes the type too.
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\A\\B\\C", "OemCounter", "x"));
  EXPECT_FALSE(HasRegistryQword(HKEY_CURRENT_USER, "Software\\A\\B\\C", "OemCounter"));
}

// With an empty name and an empty value, only the key chain is created, one row per level, and no
// value. With a non-empty value, the key's unnamed default value is written.
TEST(RegistryOps, EmptyNameWritesEnsureKeyOrDefaultValue) {
  TestSysroot root;
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\Only\\Key", "", ""));
  EXPECT_EQ(RegistrySql(root, "SELECT path FROM reg_keys ORDER BY rowid; SELECT count(*) FROM reg_values"),
            "Software\nSoftware\\Only\nSoftware\\Only\\Key\n0\n");
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\Only\\Key", "", "default"));
  EXPECT_EQ(RegistrySql(root, "SELECT quote(name), type FROM reg_values"), "''|1\n");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, "Software\\Only\\Key", "", "fb"), "default");
}

TEST(RegistryOps, ClassesRootThroughTheOperations) {
  TestSysroot root;
  // Writes through HKEY_CLASSES_ROOT land under the machine's Software\Classes, while reads
  // through it prefer the user's copy.
  EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, "velmars", "URL Protocol", ""));
  EXPECT_EQ(RegistrySql(root, "SELECT hive, path FROM reg_values"), "HKLM|Software\\Classes\\velmars\n");
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\Classes\\velmars", "URL Protocol", "user"));
  EXPECT_EQ(ReadRegistryString(HKEY_CLASSES_ROOT, "velmars", "URL Protocol", "fb"), "user");
  // A key only the user has still takes the write in the machine's classes.
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\Classes\\.apk", "", ""));
  EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, ".apk", "", "PlayHarbor.apk"));
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Classes\\.apk", "", "fb"), "PlayHarbor.apk");
  // Deleting through HKEY_CLASSES_ROOT removes the machine copy under Software\Classes.
  EXPECT_TRUE(DeleteRegistryTree(HKEY_CLASSES_ROOT, "velmars"));
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Classes\\velmars", "URL Protocol", "gone"), "gone");
}

// A missing key counts as success. Names are matched regardless of case, absent names are skipped,
// and an empty list leaves the key itself in place.
TEST(RegistryOps, DeleteValues) {
  TestSysroot root;
  EXPECT_TRUE(DeleteRegistryValues(HKEY_CURRENT_USER, "Software\\Missing", {"a", "b"}));
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\K", "present", "1"));
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, "Software\\K", "Other", 2));
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, "Software\\K", "kept", 3));
  EXPECT_TRUE(DeleteRegistryValues(HKEY_CURRENT_USER, "Software\\K", {"absent", "PRESENT", "other"}));
  EXPECT_EQ(RegistrySql(root, "SELECT name FROM reg_values"), "kept\n");
  EXPECT_TRUE(DeleteRegistryValues(HKEY_CURRENT_USER, "Software\\K", {}));
  EXPECT_EQ(RegistrySql(root, "SELECT path FROM reg_keys WHERE path = 'Software\\K'"), "Software\\K\n");
}

// The key is matched regardless of case, with a trailing backslash allowed. All subkeys and values
// below it go, but the sibling "SOFTWARE\Tx" that shares the prefix stays, as does the parent
// "SOFTWARE".
TEST(RegistryOps, DeleteTree) {
  TestSysroot root;
  EXPECT_TRUE(DeleteRegistryTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing"));
  for (const char* key : {"SOFTWARE\\T\\a\\x\\deep", "SOFTWARE\\T\\a\\y", "SOFTWARE\\T\\b", "SOFTWARE\\Tx"}) {
    ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "v", 1)) << key;
  }
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "top", "1"));
  EXPECT_TRUE(DeleteRegistryTree(HKEY_LOCAL_MACHINE, "software\\t\\"));
  EXPECT_EQ(RegistrySql(root, "SELECT path FROM reg_keys ORDER BY path; SELECT path FROM reg_values"),
            "SOFTWARE\nSOFTWARE\\Tx\nSOFTWARE\\Tx\n");

  // A hive root or an empty key is refused and nothing is deleted.
  for (const char* key : {"", "\\", "\\\\"}) {
    // Paths made only of separators count as the hive root and are refused.
    EXPECT_FALSE(DeleteRegistryTree(HKEY_LOCAL_MACHINE, key)) << key;
  }
  // A leading zero cuts the path to empty, so the call is refused, and the two key rows from above
  // remain.
  EXPECT_FALSE(DeleteRegistryTree(HKEY_LOCAL_MACHINE, std::string_view("\0SOFTWARE", 9)));
  EXPECT_EQ(RegistrySql(root, "SELECT count(*) FROM reg_keys"), "2\n");
}

// impersonate_console_user is a process-wide atomic, so the test sets it back to false at the end.
// A marker is held only when the flag is on and the hive is HKEY_CURRENT_USER.
TEST(RegistryOps, ImpersonationStaysOff) {
  EXPECT_FALSE(impersonate_console_user.load());
  EXPECT_FALSE(ImpersonateForRegistry(HKEY_CURRENT_USER).holds_marker());
  impersonate_console_user = true;
  EXPECT_TRUE(ImpersonateForRegistry(HKEY_CURRENT_USER).holds_marker());
  EXPECT_FALSE(ImpersonateForRegistry(HKEY_LOCAL_MACHINE).holds_marker());
  impersonate_console_user = false;
}
