/*
 * Tests the per-app-key INI counters and the path helpers under them. NextLogId keeps a logid
 * counter in a section named after the executable inside one INI file, and SeqTimestamp uses a
 * second INI file; both paths are built from the app key under the roaming app-data folder. Each
 * test starts the SDK through InitWithKey with storage off, so only the INI files are touched, and
 * stops it at the end. The tests cover the counter's start, its resume from an existing file, its
 * uniqueness across threads, and the empty-key case, where counting goes on but no file is
 * written.
 */
#include "report/utils/ini_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/special_folders.h"
#include "report/tally_client.h"
#include "report/utils/tally_paths.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TestSysroot;

const char kExe[] = "report_tests";

// The file is read in binary mode so that the \r\n line endings the INI writer uses stay intact
// for exact comparison.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the app key the INI paths are made from (no store, no uploads).
void InitWithKey(TestSysroot& sysroot, const std::string& key) {
  // A free local port keeps InitSDK from reaching any remote service.
  sysroot.WriteJson("settings.json", {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
  TallyConfig config;
  config.app_key = key;
  config.use_storage = false;
  TallyClient::InitSDK(config);
}

std::string Roaming() { return platform::SpecialFolderPath(platform::Folder::kRoamingAppData); }

TEST(IniCountersTest, FirstEventOfAFreshProfileCountsOne) {
  TestSysroot sysroot;
  InitWithKey(sysroot, "AAAABBBBCCCCDDDD");
  EXPECT_EQ(TallyConfigIniPath(), Roaming() + "\\Corvane\\TallyConfig\\AAAABBBBCCCCDDDD.ini");
  EXPECT_EQ(TlConfigIniPath(), Roaming() + "\\Corvane\\TlConfig\\AAAABBBBCCCCDDDD.ini");
  // On a fresh profile the first value is 1, and the file then holds the executable's section with
  // logid=1 and CRLF line ends.
  EXPECT_EQ(NextLogId(), "1");
  EXPECT_EQ(ReadAll(sysroot.Host(TallyConfigIniPath())), std::string("[") + kExe + "]\r\nlogid=1\r\n");
  TallyClient::UninitSDK();
}

TEST(IniCountersTest, CounterGoesOnFromTheFileAndTheTimestampIsWrittenBackFromTheSecondEvent) {
  TestSysroot sysroot;
  InitWithKey(sysroot, "AAAABBBBCCCCDDDD");
  // The counter is seeded at 41 before the first NextLogId, so ten events give 42 up to 51.
  std::ofstream(sysroot.Host(TallyConfigIniPath()), std::ios::binary) << "[" << kExe << "]\r\nlogid=41\r\n";
  fs::path tl = sysroot.Host(TlConfigIniPath());
  std::string a100, a88;
  for (int event = 1; event <= 10; ++event) {
    a100 = NextLogId();
    // SeqTimestamp returns "0" on every event here. After the first event the TlConfig file does
    // not exist yet; by the tenth it holds the timestamp.
    a88 = SeqTimestamp();
    EXPECT_EQ(a88, "0");
    if (event == 1) {
      EXPECT_FALSE(fs::exists(tl));
    }
  }
  EXPECT_EQ(a100, "51");
  EXPECT_EQ(ReadAll(tl), "[seq_time]\r\ntimestamp=0\r\n");
  TallyClient::UninitSDK();
}

// 4 threads times 25 calls must give 100 distinct values, and the cached logid must end at 100, so
// no value is handed out twice.
TEST(IniCountersTest, ConcurrentEventsGetDistinctCounterValues) {
  TestSysroot sysroot;
  InitWithKey(sysroot, "AAAABBBBCCCCDDDD");
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 25; ++i) got[t].push_back(NextLogId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& values : got) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), 100u);
  // The value is read through the IniCache singleton, keyed by path, section and name, with "" as
  // the default.
  EXPECT_EQ(IniCache::Instance().Get(TallyConfigIniPath(), kExe, "logid", ""), "100");
  TallyClient::UninitSDK();
}

// With an empty key the INI path is empty, yet the counter still counts 1, 2 and SeqTimestamp
// answers "0", and no folder is created under roaming app data.
TEST(IniCountersTest, EmptyAppKeyWritesNoFiles) {
  TestSysroot sysroot;
  InitWithKey(sysroot, "");
  EXPECT_EQ(TallyConfigIniPath(), "");
  EXPECT_EQ(NextLogId(), "1");
  EXPECT_EQ(NextLogId(), "2");
  EXPECT_EQ(SeqTimestamp(), "0");
  EXPECT_FALSE(fs::exists(sysroot.Host(Roaming() + "\\Corvane")));
  TallyClient::UninitSDK();
}

TEST(IniCountersTest, PathsAreNormalisedBeforeFoldersAreMade) {
  TestSysroot sysroot;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/a/b", "C:\\a\\b"},
      {"C:\\\\a\\\\\\b\\", "C:\\a\\b\\"},
      {"C:\\a//b", "C:\\a\\b"},
      {"plain", "plain"},
  };
  // NormalizePath turns forward slashes into backslashes and collapses runs of separators, keeping
  // a trailing one; text without separators is unchanged.
  for (const Case& c : cases) EXPECT_EQ(utils::NormalizePath(c.in), c.out) << c.in;
  // AddTrailingBackslash adds a backslash only when one is missing.
  EXPECT_EQ(utils::AddTrailingBackslash("C:\\a"), "C:\\a\\");
  EXPECT_EQ(utils::AddTrailingBackslash("C:\\a\\"), "C:\\a\\");

  // Mixed and doubled separators are normalised first, then every level down to "deep" is created.
  EXPECT_TRUE(utils::CreateDirectories("C:/made//by\\\\test/deep"));
  EXPECT_TRUE(fs::is_directory(sysroot.Host("C:\\made\\by\\test\\deep")));
  // Only the folder part is created; the file name at the end is left as a path, never made into a
  // directory or file.
  EXPECT_TRUE(utils::CreateParentDirectories("C:\\files//x\\name.ini"));
  EXPECT_TRUE(fs::is_directory(sysroot.Host("C:\\files\\x")));
  EXPECT_FALSE(fs::exists(sysroot.Host("C:\\files\\x\\name.ini")));
  // Paths with no backslash, or whose first backslash comes before index 2, are refused, as is a
  // bare file name given for its parent.
  EXPECT_FALSE(utils::CreateDirectories("nobackslash"));
  EXPECT_FALSE(utils::CreateDirectories("\\x\\y"));  // first backslash before index 2
  EXPECT_FALSE(utils::CreateParentDirectories("name.ini"));
  // The executable name is returned without any extension.
  EXPECT_EQ(utils::GetExeFileName(), kExe);
}

}  // namespace
