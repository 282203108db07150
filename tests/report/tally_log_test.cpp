#include "report/utils/log/tally_log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "report/request_storage.h"
#include "report/tally_types.h"
#include "support/analytics_service_fixture.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuildDir;
using testing_support::RunProgram;
using testing_support::TestSysroot;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Tally::LogTime FixedTime() {
  Tally::LogTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  t.second = 4;
  t.millisecond = 7;
  return t;
}

TEST(TallyLogTest, LineShowsTimeThreadLevelFileNameFunctionAndLine) {
  struct Case {
    int32_t level;
    const char* file;
    const char* expected;
  } cases[] = {
      {0, "C:\\src\\report\\tally_client.cpp", "2026-03-07 09:05:04:007 [tid=42][Info][tally_client.cpp:F@:17] m"},
      {1, "/src/report/store.cpp", "2026-03-07 09:05:04:007 [tid=42][Info][store.cpp:F@:17] m"},
      {2, "plain.cpp", "2026-03-07 09:05:04:007 [tid=42][Warn][plain.cpp:F@:17] m"},
      {3, "a/b\\c.cpp", "2026-03-07 09:05:04:007 [tid=42][Error][c.cpp:F@:17] m"},
  };
  for (const Case& c : cases) {
    Tally::LogRecord record;
    record.level = c.level;
    record.file = c.file;
    record.function = "F";
    record.line = 17;
    record.thread_id = 42;
    record.message = "m";
    record.time = FixedTime();
    EXPECT_EQ(Tally::FormatLogLine(record), c.expected) << c.file;
  }
}

TEST(TallyLogTest, WritesCrlfLinesBetweenStartAndEnd) {
  TestSysroot sysroot;
  fs::path path = sysroot.path() / "tally_report.log";
  {
    Tally::Logger logger(path);
    logger.Write(Tally::kLogError, "x/y.cpp", "RequestStorage::Init", 9, 5, "db init error:boom");
    ASSERT_TRUE(logger.WaitWritten(std::chrono::seconds(5)));
  }
  std::string text = ReadAll(path);
  EXPECT_NE(text.find("[Info][tally_log.cpp:Tally::Logger::Start@:"), std::string::npos) << text;
  EXPECT_NE(text.find("] Start...\r\n"), std::string::npos);
  EXPECT_NE(text.find("[tid=5][Error][y.cpp:RequestStorage::Init@:9] db init error:boom\r\n"), std::string::npos);
  ASSERT_GE(text.size(), 9u);
  EXPECT_EQ(text.substr(text.size() - 9), " End...\r\n");
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);  // every line ends in CR LF
}

TEST(TallyLogTest, LogPastEightMebibytesMovesToBakAndStartsAgain) {
  TestSysroot sysroot;
  fs::path path = sysroot.path() / "tally_report.log";
  fs::path bak = sysroot.path() / "tally_report.log.bak";
  {
    std::ofstream big(path, std::ios::binary);
    big << std::string(Tally::kLogRotateBytes + 1, 'x');
    std::ofstream old_bak(bak, std::ios::binary);
    old_bak << "older backup";
  }
  {
    Tally::Logger logger(path);
    ASSERT_TRUE(logger.WaitWritten(std::chrono::seconds(5)));
    logger.Write(Tally::kLogInfo, "f.cpp", "G", 1, 1, "after the rotation");
    ASSERT_TRUE(logger.WaitWritten(std::chrono::seconds(5)));
  }
  EXPECT_GT(fs::file_size(bak), Tally::kLogRotateBytes);  // the older backup was replaced
  std::string fresh = ReadAll(path);
  EXPECT_LT(fresh.size(), 1000u);
  EXPECT_NE(fresh.find("after the rotation"), std::string::npos);
}

// Something other than a file of its own at the log's name: the lines go
// nowhere, neither into a FIFO (whose reader is held here, so that an open
// would not wait) nor through a link.
TEST(TallyLogTest, NameThatIsNoRegularFileGetsNoLine) {
  TestSysroot sysroot;
  const fs::path path = sysroot.path() / "tally_report.log";
  const fs::path outside = sysroot.path() / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "precious\n";
  fs::create_symlink(outside, path);
  {
    Tally::Logger logger(path);
    logger.Write(Tally::kLogError, "f.cpp", "G", 1, 1, "through a link");
    ASSERT_TRUE(logger.WaitWritten(std::chrono::seconds(30)));
  }
  EXPECT_EQ(ReadAll(outside), "precious\n");

  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    Tally::Logger logger(path);
    logger.Write(Tally::kLogError, "f.cpp", "G", 1, 1, "into a FIFO");
    ASSERT_TRUE(logger.WaitWritten(std::chrono::seconds(30)));
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);  // no byte: no writer left (0) or none ever came (-1, EAGAIN)
  ::close(reader);
}

TEST(TallyLogTest, LineBuilderTakesNothingWhileTheSwitchIsOff) {
  Tally::SetLogSwitch(false);
  EXPECT_FALSE(Tally::LoggingOn());
  { TALLY_LOG(Tally::kLogError, "T") << "dropped"; }
  Tally::SetLogSwitch(true);
  EXPECT_TRUE(Tally::LoggingOn());
}

// The log lives beside the program: run a copy of the SDK's host program in
// a folder of its own.
fs::path CopyToolInto(const fs::path& folder) {
  fs::create_directories(folder);
  fs::path tool = folder / "tally_tool";
  fs::copy_file(BuildDir() / "tests/tools/tally_tool/tally_tool", tool, fs::copy_options::overwrite_existing);
  return tool;
}

TEST(TallyLogTest, OnlyDebugModeWritesTheLogBesideTheProgram) {
  TestSysroot sysroot;
  sysroot.WriteJson("settings.json", {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
  fs::path quiet = CopyToolInto(sysroot.path() / "quiet");
  // A store that cannot be opened logs errors; without debug they go nowhere.
  ASSERT_EQ(RunProgram({quiet.string(), "--bad-store", "--events", "2"}), 0);
  EXPECT_FALSE(fs::exists(sysroot.path() / "quiet/tally_report.log"));

  fs::path loud = CopyToolInto(sysroot.path() / "loud");
  ASSERT_EQ(RunProgram({loud.string(), "--debug", "--bad-store", "--events", "2"}), 0);
  std::string text = ReadAll(sysroot.path() / "loud/tally_report.log");
  EXPECT_NE(text.find("Start..."), std::string::npos) << text;
  EXPECT_NE(text.find(":TransportMgr::InitDB@:"), std::string::npos) << text;
  EXPECT_NE(text.find("Storage init failed"), std::string::npos) << text;
  EXPECT_NE(text.find("sdk init debug:true, db path:/proc/velmars-no-such-folder"), std::string::npos) << text;
  EXPECT_NE(text.find("End..."), std::string::npos) << text;
}

// An event the store can never keep is named in the log when the SDK stops.
TEST(TallyLogTest, EventTheStoreCannotKeepIsLoggedAsLost) {
  Tally::SetLogSwitch(false);  // this process logs nothing
  TestSysroot sysroot;
  testing_support::AnalyticsService service(&sysroot);
  service.SetReply(testing_support::AnalyticsService::Verdict(-1));
  fs::create_directories(sysroot.Host("C:\\db"));
  // This process is the key's first, so the tool skips the start-up reset;
  // then it holds the store's write lock, so every write of the tool fails.
  TallyConfig config;
  config.app_key = kTallyDebugAppKey;
  RequestStorage store;
  ASSERT_TRUE(store.Init("C:\\db", config));
  SQLite::Database writer(sysroot.Host(store.path()).string(), SQLite::OPEN_READWRITE);
  writer.exec("BEGIN IMMEDIATE");

  fs::path tool = CopyToolInto(sysroot.path() / "lost");
  EXPECT_EQ(RunProgram({tool.string(), "--debug", "--db", "C:\\db", "--events", "1", "--name", "unkept", "--wait-ms",
                        "2000"}),
            0);
  writer.exec("ROLLBACK");
  std::string text = ReadAll(sysroot.path() / "lost/tally_report.log");
  EXPECT_NE(text.find("Request_Lost, event_code=unkept"), std::string::npos) << text;
  EXPECT_EQ(testing_support::Sqlite(sysroot.Host(store.path()), "SELECT count(*) FROM tally_events"), "0\n");
}

}  // namespace
