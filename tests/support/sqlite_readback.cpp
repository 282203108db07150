/*
 * Reads databases back with the sqlite3 command line program through RunProgram and decodes the
 * registry table's hex-encoded data into readable lines. RegistryValues splits each
 * "name|type|hex" row at its first two bars and rebuilds it with the decoded data in place of the
 * hex.
 */
#include "support/sqlite_readback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "platform/registry_text.h"

namespace testing_support {

std::string Sqlite(const std::filesystem::path& db, const std::string& sql) {
  std::string out;
  // EXPECT_EQ records a failure but carries on, so the caller still gets whatever sqlite3 printed.
  EXPECT_EQ(RunProgram({"sqlite3", db.string(), sql}, &out), 0) << sql;
  return out;
}

std::string RegistrySql(const TestSysroot& sysroot, const std::string& sql) {
  return Sqlite(sysroot.path() / "registry.db", sql);
}

std::string RegistryValues(const TestSysroot& sysroot, const std::string& hive, const std::string& key) {
  std::string out = RegistrySql(sysroot, "SELECT name, type, hex(data) FROM reg_values WHERE hive='" + hive +
                                             "' AND path='" + key + "' ORDER BY rowid");
  std::istringstream in(out);
  std::string result;
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find('|');
    size_t b = line.find('|', a + 1);
    int type = std::stoi(line.substr(a + 1, b - a - 1));
    std::string hex = line.substr(b + 1);
    std::string text;
    // Type 11 holds little-endian bytes, so the byte at hex offset i lands at bit 4*i; hex
    // "0100000000000000" gives 1.
    if (type == 11) {
      uint64_t v = 0;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) v |= uint64_t(std::stoul(hex.substr(i, 2), nullptr, 16)) << (4 * i);
      text = std::to_string(v);
    } else {
      std::u16string wide;
      // Each four hex digits form one UTF-16LE unit, low byte first: "41004200" gives "AB".
      for (size_t i = 0; i + 3 < hex.size(); i += 4) {
        int lo = std::stoi(hex.substr(i, 2), nullptr, 16);
        int hi = std::stoi(hex.substr(i + 2, 2), nullptr, 16);
        // Zero units are dropped, so terminators vanish and the parts of a multi-string run
        // together.
        if (lo | hi) wide.push_back(static_cast<char16_t>(lo | (hi << 8)));
      }
      text = platform::reg::Utf16ToUtf8(wide);
    }
    result += line.substr(0, b) + "|" + text + "\n";
  }
  return result;
}

}  // namespace testing_support
