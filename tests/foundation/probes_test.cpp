/*
 * Tests the special-folder probes. The query behind GetSpecialFolderPath can be swapped for a
 * counting fake, which shows that answers found are cached across threads and that unknown ids are
 * asked each time. With the real query, the user name in the sysroot's facts.json decides the
 * folder paths and whether the account uses the system profile. Tests that rely on cached paths
 * clear the cache before and after.
 */
#include "foundation/probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "support/test_sysroot.h"

using testing_support::TestSysroot;

namespace {

// Counts calls into the fake query. It is atomic because four threads call it at once.
std::atomic<int> g_asked{0};

// Only CSIDL_APPDATA has an answer; every other id gives nullopt.
std::optional<std::string> CountingQuery(int csidl) {
  ++g_asked;
  if (csidl == CSIDL_APPDATA) return std::string("C:\\Users\\u\\AppData\\Roaming");
  return std::nullopt;
}

// Installs the counting query for one test.
class FakeFolders {
 public:
  // Keeps the query it replaces and resets the counter. The destructor puts the previous query
  // back for later tests.
  FakeFolders() : previous_(SetSpecialFolderQueryForTesting(&CountingQuery)) { g_asked = 0; }
  ~FakeFolders() { SetSpecialFolderQueryForTesting(previous_); }

 private:
  SpecialFolderQuery previous_;
};

}  // namespace

TEST(Probes, SpecialFolderIsAskedOnceThenCached) {
  FakeFolders fake;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] { EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), "C:\\Users\\u\\AppData\\Roaming"); });
  }
  for (auto& t : threads) t.join();
  const int after_threads = g_asked.load();
  // Racing threads may each miss the cache, so at least one ask is required. Once they finish,
  // later calls must add none.
  EXPECT_GE(after_threads, 1);
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(g_asked.load(), after_threads);
}

TEST(Probes, UnknownFolderIsAskedEachTime) {
  FakeFolders fake;
  // An empty answer is not cached: two lookups make two asks.
  EXPECT_EQ(GetSpecialFolderPath(0x7F), "");
  EXPECT_EQ(GetSpecialFolderPath(0x7F), "");
  EXPECT_EQ(g_asked.load(), 2);
}

TEST(Probes, MachineFoldersOfTheUser) {
  TestSysroot root;
  root.WriteJson("facts.json", {{"user_name", "alice"}});
  ClearSpecialFolderCacheForTesting();
  struct Case {
    int csidl;
    const char* path;
  } cases[] = {
      {CSIDL_APPDATA, "C:\\Users\\alice\\AppData\\Roaming"},
      {CSIDL_APPDATA | CSIDL_FLAG_CREATE, "C:\\Users\\alice\\AppData\\Roaming"},
      {CSIDL_LOCAL_APPDATA, "C:\\Users\\alice\\AppData\\Local"},
      {CSIDL_PROGRAM_FILES, "C:\\Program Files"},
      {CSIDL_DESKTOP, "C:\\Users\\alice\\Desktop"},
      {CSIDL_COMMON_PROGRAMS, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {CSIDL_SYSTEM, "C:\\Windows\\System32"},
  };
  for (const auto& c : cases) {
    // The create flag gives the same path as plain CSIDL_APPDATA. Every listed folder must also
    // exist on the machine.
    EXPECT_EQ(QuerySpecialFolderPath(c.csidl).value_or("none"), c.path) << c.csidl;
    EXPECT_TRUE(PathExists(c.path)) << c.path;
  }
  EXPECT_FALSE(QuerySpecialFolderPath(0x7F).has_value());
  // An ordinary user name is not the system profile.
  EXPECT_FALSE(IsSystemProfile());
  ClearSpecialFolderCacheForTesting();
}

TEST(Probes, SystemAccountGetsTheSystemProfile) {
  TestSysroot root;
  root.WriteJson("facts.json", {{"user_name", "SYSTEM"}});
  ClearSpecialFolderCacheForTesting();
  EXPECT_TRUE(IsSystemProfile());
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming");
  ClearSpecialFolderCacheForTesting();
}

TEST(Probes, PathExistsForFilesAndDirectories) {
  TestSysroot root;
  root.WriteFile("drives/c/dir/file.txt", "x");
  EXPECT_TRUE(PathExists("C:\\dir"));
  EXPECT_TRUE(PathExists("C:\\dir\\file.txt"));
  EXPECT_FALSE(PathExists("C:\\dir\\missing.txt"));
  EXPECT_FALSE(PathExists("\\\\server\\share"));
  EXPECT_FALSE(PathExists("relative\\path"));
}

TEST(Probes, ConsoleUserGuardHoldsTheMarker) { EXPECT_TRUE(ImpersonateConsoleUser().holds_marker()); }
