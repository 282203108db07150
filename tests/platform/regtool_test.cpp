/*
 * Runs the built regtool program as a child process and checks its exit codes and printed output
 * against the registry library that shares its storage. Each test gets a fresh TestSysroot, so a
 * value written by one process is read back by later processes or by reg:: calls in this process.
 * A command takes a key path with a short or full root name, then a value name, a type and the
 * data. Exit code 0 means done, 1 means a key or value is missing, and 2 means a malformed command
 * that changes nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "support/test_sysroot.h"

namespace reg = platform::reg;
using testing_support::RunProgram;
using testing_support::TestSysroot;

namespace {

// Puts the built tool's path first as argv[0]. When the caller wants no output, it goes to a local
// string, so RunProgram always gets a buffer.
int Regtool(std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), (testing_support::BuildDir() / "src/platform/tools/regtool").string());
  std::string ignored;
  return RunProgram(args, out ? out : &ignored);
}

// Expects exit 0 and returns stdout, which for a single value is its data and a newline. The key
// and name are streamed into the failure message.
std::string Query(const std::string& key, const std::string& name) {
  std::string out;
  EXPECT_EQ(Regtool({"query", key, name}, &out), 0) << key << " " << name;
  return out;
}

}  // namespace

TEST(Regtool, SetAndQueryEachType) {
  TestSysroot root;
  const std::string key = "HKLM\\SOFTWARE\\Corvane\\PlayHarbor";
  ASSERT_EQ(Regtool({"set", key, "InstallPath", "REG_SZ", "C:\\Program Files\\\xE4\xB8\xAD"}), 0);
  ASSERT_EQ(Regtool({"set", key, "Path", "REG_EXPAND_SZ", "%TEMP%\\x"}), 0);
  // QWORD data is given in hex and printed back in decimal: 0x1122334455667788 is
  // 1234605616436508552.
  ASSERT_EQ(Regtool({"set", key, "Count", "REG_QWORD", "0x1122334455667788"}), 0);
  ASSERT_EQ(Regtool({"set", key, "Flag", "REG_DWORD", "42"}), 0);
  ASSERT_EQ(Regtool({"set", key, "Blob", "REG_BINARY", "00ABFF"}), 0);
  ASSERT_EQ(Regtool({"set", key, "List", "REG_MULTI_SZ", "a", "b"}), 0);
  // An empty value name sets the key's default value.
  ASSERT_EQ(Regtool({"set", key, "", "REG_SZ", "default"}), 0);

  // Value names match regardless of case.
  EXPECT_EQ(Query(key, "installpath"), "C:\\Program Files\\\xE4\xB8\xAD\n");
  EXPECT_EQ(Query(key, "Path"), "%TEMP%\\x\n");
  EXPECT_EQ(Query(key, "Count"), "1234605616436508552\n");
  EXPECT_EQ(Query(key, "Flag"), "42\n");
  EXPECT_EQ(Query(key, "Blob"), "00ABFF\n");
  // The parts of a multi-string are printed joined by a literal \0.
  EXPECT_EQ(Query(key, "List"), "a\\0b\n");
  // The long root name and a differently cased key path reach the same key.
  EXPECT_EQ(Query("HKEY_LOCAL_MACHINE\\software\\corvane\\playharbor", ""), "default\n");

  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "SOFTWARE\\Corvane\\PlayHarbor", "Count", &type, &data),
            reg::kSuccess);
  EXPECT_EQ(type, reg::kRegQword);
  // The stored form is raw little-endian, with the lowest byte 0x88 first.
  EXPECT_EQ(data, "\x88\x77\x66\x55\x44\x33\x22\x11");
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "SOFTWARE\\Corvane\\PlayHarbor", "List", &type, &data),
            reg::kSuccess);
  // Each part is stored as two-byte characters followed by a two-byte terminator, and a final
  // empty terminator ends the list. For a and b this gives 10 bytes.
  EXPECT_EQ(data, std::string("a\0\0\0b\0\0\0\0\0", 10));
}

TEST(Regtool, QueryKeyListsValuesAndSubKeys) {
  TestSysroot root;
  ASSERT_EQ(Regtool({"set", "HKCU\\Software\\K", "v", "REG_SZ", "text"}), 0);
  ASSERT_EQ(Regtool({"set", "HKCU\\Software\\K\\Sub", "n", "REG_DWORD", "1"}), 0);
  std::string out;
  ASSERT_EQ(Regtool({"query", "HKCU\\Software\\K"}, &out), 0);
  // Values are listed under the key with four-space separators. Then each subkey follows by its
  // full path with the long root name.
  EXPECT_EQ(out,
            "HKEY_CURRENT_USER\\Software\\K\n"
            "    v    REG_SZ    text\n"
            "HKEY_CURRENT_USER\\Software\\K\\Sub\n");
}

TEST(Regtool, ExportWritesRegText) {
  TestSysroot root;
  ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\A", "", "REG_SZ", "say \"hi\" C:\\x"}), 0);
  ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\A", "D", "REG_DWORD", "0x1F"}), 0);
  ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\A\\B", "Q", "REG_QWORD", "1"}), 0);
  ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\A\\B", "Bin", "REG_BINARY", "00ab"}), 0);
  ASSERT_EQ(Regtool({"set", "HKCU\\Software\\U", "E", "REG_EXPAND_SZ", "%X%"}), 0);
  std::string out;
  ASSERT_EQ(Regtool({"export", "HKLM\\SOFTWARE\\A"}, &out), 0);
  // Export writes the key and then its subkeys. The default value appears as @. Quotes and
  // backslashes in strings are escaped. A DWORD becomes eight lowercase hex digits, a QWORD
  // becomes hex(b) bytes in little-endian order, and binary data becomes uppercase hex pairs. Each
  // key block ends with a blank line.
  EXPECT_EQ(out,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
            "@=\"say \\\"hi\\\" C:\\\\x\"\n"
            "\"D\"=dword:0000001f\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n"
            "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"Bin\"=hex:00,AB\n\n");
  // Without a key, export covers every root, including parent keys that were created implicitly.
  // Expandable strings are written as hex(2) bytes rather than text.
  ASSERT_EQ(Regtool({"export"}, &out), 0);
  EXPECT_NE(out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"), std::string::npos);
  EXPECT_NE(out.find("[HKEY_CURRENT_USER\\Software\\U]\n\"E\"=hex(2):25,00,58,00,25,00,00,00\n"), std::string::npos);
}

TEST(Regtool, DeleteAndExitCodes) {
  TestSysroot root;
  ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\T\\a\\b", "v", "REG_SZ", "1"}), 0);
  ASSERT_EQ(Regtool({"set", "HKLM\\SOFTWARE\\T", "w", "REG_SZ", "1"}), 0);
  EXPECT_EQ(Regtool({"query", "HKLM\\SOFTWARE\\T", "missing"}), 1);
  EXPECT_EQ(Regtool({"query", "HKLM\\SOFTWARE\\Missing"}), 1);
  EXPECT_EQ(Regtool({"delete", "HKLM\\SOFTWARE\\T", "w"}), 0);
  EXPECT_EQ(Regtool({"delete", "HKLM\\SOFTWARE\\T", "w"}), 1);
  // Deleting the key removes its subkeys a and b too, but the parent stays.
  EXPECT_EQ(Regtool({"delete", "HKLM\\SOFTWARE\\T"}), 0);
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "SOFTWARE\\T"), reg::kFileNotFound);
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "SOFTWARE"), reg::kSuccess);
  EXPECT_EQ(Regtool({"delete", "HKLM\\SOFTWARE\\T"}), 1);

  // Each of these must exit 2: no command, an unknown command, an unknown root, a DWORD out of
  // range (2^32 or negative), an odd count of hex digits, an unknown type, and deleting a root.
  struct Usage {
    std::vector<std::string> args;
  } usage[] = {
      {{}},
      {{"bogus", "HKLM\\X"}},
      {{"query", "HKXX\\SOFTWARE"}},
      {{"set", "HKLM\\SOFTWARE\\X", "n", "REG_DWORD", "4294967296"}},
      {{"set", "HKLM\\SOFTWARE\\X", "n", "REG_DWORD", "-1"}},
      {{"set", "HKLM\\SOFTWARE\\X", "n", "REG_BINARY", "ABC"}},
      {{"set", "HKLM\\SOFTWARE\\X", "n", "REG_FOO", "1"}},
      {{"delete", "HKLM"}},
  };
  for (const auto& u : usage) EXPECT_EQ(Regtool(u.args), 2) << (u.args.empty() ? "" : u.args[0]);
  // The rejected set commands must not have created the key.
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "SOFTWARE\\X"), reg::kFileNotFound);
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "SOFTWARE"), reg::kSuccess);
}

TEST(Regtool, View32) {
  TestSysroot root;
  // --view32 redirects HKLM\SOFTWARE to its WOW6432Node subkey. It works both before the command
  // and after its arguments.
  ASSERT_EQ(Regtool({"--view32", "set", "HKLM\\SOFTWARE\\Corvane", "v", "REG_SZ", "32"}), 0);
  EXPECT_EQ(Query("HKLM\\SOFTWARE\\WOW6432Node\\Corvane", "v"), "32\n");
  std::string out;
  EXPECT_EQ(Regtool({"query", "HKLM\\SOFTWARE\\Corvane", "v"}, &out), 1);
  EXPECT_EQ(Regtool({"query", "HKLM\\SOFTWARE\\Corvane", "v", "--view32"}, &out), 0);
  EXPECT_EQ(out, "32\n");
}

TEST(Regtool, ParallelProcessesLoseNothing) {
  TestSysroot root;
  constexpr int kProcesses = 8;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kProcesses, 0);
  // Eight threads each launch four tool processes in turn, and each process writes a distinct
  // value under that thread's own key. Every process must succeed and every key must end with all
  // four values, so writers in concurrent processes do not drop each other's changes to the shared
  // store.
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([p, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = "HKCU\\Software\\Race\\p" + std::to_string(p);
        if (Regtool({"set", key, "r" + std::to_string(r), "REG_QWORD", std::to_string(r)}) != 0) ++failures[p];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<reg::Value> values;
    ASSERT_EQ(reg::EnumValues(reg::Root::kCurrentUser, "Software\\Race\\p" + std::to_string(p), &values),
              reg::kSuccess);
    EXPECT_EQ(values.size(), static_cast<size_t>(kRounds));
  }
}
