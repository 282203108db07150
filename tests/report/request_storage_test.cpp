/*
 * Tests RequestStorage, the SQLite store of tally requests, inside a test system root that maps
 * the Windows-style paths onto host files. The tests cover the file name, schema, WAL journal and
 * 0600 mode the store creates, and how rows are recorded and loaded. Loading takes higher priority
 * first, then insertion order, and marks rows in flight. They also cover how failed rows are
 * stamped and scheduled, and how Init treats in-flight marks when another process of the same key
 * holds the key's mutex. The store's clock is a lambda that reads the fixture's atomic `now_`, so
 * a test moves time by assigning to it instead of sleeping.
 */
#include "report/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/special_folders.h"
#include "report/tally_request.h"
#include "support/child_process.h"
#include "support/held_lock.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Sqlite;
using testing_support::TestSysroot;

const char kKey[] = "AAAABBBBCCCCDDDD";
constexpr int64_t kT0 = 1'800'000'000;

class RequestStorageTest : public testing::Test {
 protected:
  // The store's folder is created on the host side up front, so each test starts from an existing,
  // empty folder.
  void SetUp() override {
    config_.app_key = kKey;
    config_.db_path = "C:\\Users\\me\\db";
    fs::create_directories(sysroot_.Host(config_.db_path));
  }

  // The store calls the clock lambda whenever it needs the time, so later writes to `now_` take
  // effect at once. A failed Init is only a non-fatal expectation, and the store is still
  // returned.
  std::unique_ptr<RequestStorage> Open() {
    auto store = std::make_unique<RequestStorage>([this] { return now_.load(); });
    EXPECT_TRUE(store->Init(config_.db_path, config_));
    return store;
  }

  // This is where the file name derived from kKey lands on the host; the first test checks it
  // against `store->path()`.
  fs::path DbFile() const { return sysroot_.Host("C:\\Users\\me\\db\\zq_AAAABBBBCCCCDDDD_0e.db"); }

  // The params hold the event code and one fixed pair, so the stored JSON is predictable, e.g.
  // {"event_code":"first","k":"v"}.
  std::shared_ptr<TallyRequest> Request(const std::string& name, int32_t priority = 0) {
    auto r = MakeTallyRequest(name, {{"event_code", name}, {"k", "v"}});
    r->priority = priority;
    r->event_time = 1700000000000;
    return r;
  }

  // The id starts at -1, and a failed RecordRequest leaves it untouched (see the last test), so -1
  // marks a failed record.
  int64_t Record(RequestStorage& store, const std::string& name, bool running, int32_t priority = 0) {
    auto r = Request(name, priority);
    int64_t id = -1;
    EXPECT_TRUE(store.RecordRequest(*r, running, &id));
    return id;
  }

  // Each LoadPendingRequests call marks what it returns as in flight, so two calls in a row can
  // give different lists.
  std::vector<std::string> LoadedNames(RequestStorage& store) {
    std::vector<std::string> names;
    for (const auto& r : store.LoadPendingRequests()) names.push_back(r->event_code);
    return names;
  }

  TestSysroot sysroot_;
  TallyConfig config_;
  // Starts at kT0; tests set it before each step that depends on due times.
  std::atomic<int64_t> now_{kT0};
};

// A new row gets id 1 and last_upload_failed_time 0. Running is 1 because it is recorded as
// running, and the content is stored as a JSON blob.
TEST_F(RequestStorageTest, FileTableJournalAndPermissionsAreTheStoresOwn) {
  auto store = Open();
  EXPECT_EQ(store->path(), "C:\\Users\\me\\db\\zq_AAAABBBBCCCCDDDD_0e.db");
  ASSERT_TRUE(fs::exists(DbFile()));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT sql FROM sqlite_master WHERE name='tally_events'"),
            "CREATE TABLE tally_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority INTEGER,"
            "report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,"
            "running INTEGER)\n");
  EXPECT_EQ(Sqlite(DbFile(), "PRAGMA journal_mode"), "wal\n");
  // Masking with 0777 drops the file-type bits, leaving only the permission bits to compare.
  struct stat st {};
  ASSERT_EQ(::stat(DbFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r = Request("first", 3);
  r->report_count = 0;
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(*r, true, &id));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Sqlite(DbFile(), "SELECT id, event_code, priority, report_count, event_time, typeof(event_content), "
                             "event_content, last_upload_failed_time, running FROM tally_events"),
            "1|first|3|0|1700000000000|blob|{\"event_code\":\"first\",\"k\":\"v\"}|0|1\n");
}

// With an empty folder the path falls back to a folder under roaming app data, and that folder is
// created. A given folder that already ends in a backslash gets no second separator.
TEST_F(RequestStorageTest, DefaultFolderIsTallyUnderRoamingAppData) {
  std::string roaming = platform::SpecialFolderPath(platform::Folder::kRoamingAppData);
  EXPECT_EQ(RequestStorage::DatabasePath("", kKey), roaming + "\\Corvane\\tally\\zq_AAAABBBBCCCCDDDD_0e.db");
  EXPECT_TRUE(fs::is_directory(sysroot_.Host(roaming + "\\Corvane\\tally")));
  EXPECT_EQ(RequestStorage::DatabasePath("C:\\x\\", kKey), "C:\\x\\zq_AAAABBBBCCCCDDDD_0e.db");
}

// When is a row that failed for the n-th time due again?
TEST_F(RequestStorageTest, RetryScheduleByNumberOfFailures) {
  // Each case: record in flight at kT0, then fail with the given count. One second before the due
  // time nothing loads; at the due time the row loads. For 10 failures: nothing at kT0+64, the row
  // at kT0+65.
  struct Case {
    uint32_t failures;
    int64_t due_after;  // seconds after the failure at which it is loaded again
  } cases[] = {
      // Failures 1 and 2 are retried in place by the transport manager; a row
      // with fewer than 10 attempts is due again at once.
      {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},
      {7, 0},  {8, 0},  {9, 0},  {10, 65}, {11, 82}, {12, 101},
  };
  // Each case resets the clock and deletes its row at the end, so the next case starts from an
  // empty table.
  auto store = Open();
  for (const Case& c : cases) {
    now_ = kT0;
    auto r = Request("n" + std::to_string(c.failures));
    int64_t id = 0;
    ASSERT_TRUE(store->RecordRequest(*r, true, &id));
    r->id = id;
    r->report_count = c.failures;
    ASSERT_TRUE(store->UpdateFailedRequest(*r));
    // Rows due at once have no earlier moment to probe.
    if (c.due_after > 0) {
      now_ = kT0 + c.due_after - 1;
      EXPECT_TRUE(LoadedNames(*store).empty()) << c.failures;
    }
    now_ = kT0 + c.due_after;
    auto loaded = store->LoadPendingRequests();
    ASSERT_EQ(loaded.size(), 1u) << c.failures;
    EXPECT_EQ(loaded.front()->id, id);
    EXPECT_EQ(loaded.front()->report_count, c.failures);
    EXPECT_TRUE(store->DeleteRequest(id));
  }
}

// The "busy" row is recorded in flight, so even priority 9 does not get it handed out. The rest
// come out p5 first, then the two priority-0 rows in the order they were stored.
TEST_F(RequestStorageTest, HigherPriorityFirstThenOldestAndAtMostTenMarkedInFlight) {
  auto store = Open();
  Record(*store, "p0_first", false, 0);
  Record(*store, "p5", false, 5);
  Record(*store, "p0_second", false, 0);
  Record(*store, "busy", true, 9);  // in flight: not handed out
  EXPECT_EQ(LoadedNames(*store), (std::vector<std::string>{"p5", "p0_first", "p0_second"}));
  EXPECT_TRUE(LoadedNames(*store).empty());  // now all in flight
  EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM tally_events WHERE running=1"), "4\n");

  // Twelve ready rows come out as 10 and then 2, so one call hands out at most ten.
  for (int i = 0; i < 12; ++i) Record(*store, "bulk", false);
  EXPECT_EQ(store->LoadPendingRequests().size(), 10u);
  EXPECT_EQ(store->LoadPendingRequests().size(), 2u);
}

// The loaded request is rebuilt from the row: id, priority, count, time and params match. The
// non-empty body shows it was encoded again on load.
TEST_F(RequestStorageTest, LoadedRequestCarriesItsRowAndIsEncodedAgain) {
  auto store = Open();
  auto r = Request("again", 2);
  r->report_count = 4;
  r->params["report_count"] = "4";
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(*r, false, &id));
  auto loaded = store->LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  const TallyRequest& back = *loaded.front();
  EXPECT_EQ(back.id, id);
  EXPECT_EQ(back.priority, 2);
  EXPECT_EQ(back.report_count, 4u);
  EXPECT_EQ(back.event_time, 1700000000000);
  EXPECT_EQ(back.event_code, "again");
  EXPECT_EQ(back.params, r->params);
  EXPECT_FALSE(back.body.empty());
}

// One row's content is not JSON and the other has a non-string value; loading deletes both and
// still hands out, and marks, the rows around them.
TEST_F(RequestStorageTest, UnusableRowsAreDeletedAndTheScanGoesOn) {
  auto store = Open();
  Record(*store, "before", false);
  Record(*store, "bad_json", false);
  Record(*store, "not_strings", false);
  Record(*store, "after", false);
  Sqlite(DbFile(), "UPDATE tally_events SET event_content='{not json' WHERE event_code='bad_json';"
                   "UPDATE tally_events SET event_content='{\"a\":1}' WHERE event_code='not_strings'");
  EXPECT_EQ(LoadedNames(*store), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT event_code, running FROM tally_events ORDER BY id"), "before|1\nafter|1\n");
}

// While another connection holds the write lock, the load fails as a whole: nothing is returned
// and the row's running mark stays 0. After the rollback the same row loads normally.
TEST_F(RequestStorageTest, DatabaseErrorDuringLoadHandsOutNothingAndMarksNothing) {
  auto store = Open();
  Record(*store, "waiting", false);
  SQLite::Database other(DbFile().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");  // holds the write lock past the busy time-out
  EXPECT_TRUE(store->LoadPendingRequests().empty());
  other.exec("ROLLBACK");
  EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM tally_events"), "0\n");
  EXPECT_EQ(LoadedNames(*store), std::vector<std::string>{"waiting"});
}

// The lock is released after 200 ms on another thread; RecordRequest waits for it instead of
// failing, so its insert lands after the commit.
TEST_F(RequestStorageTest, WriteWaitsForAShortLockInsteadOfFailing) {
  auto store = Open();
  SQLite::Database other(DbFile().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  int64_t id = 0;
  EXPECT_TRUE(store->RecordRequest(*Request("kept"), true, &id));
  release.join();
  EXPECT_EQ(Sqlite(DbFile(), "SELECT event_code FROM tally_events"), "kept\n");
}

// A settings file points the analytics host at a free local port. A first tool run creates the
// store and exits.
TEST_F(RequestStorageTest, OnlyTheFirstStoreOfAKeyResetsRowsInFlight) {
  sysroot_.WriteJson("settings.json", {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
  const std::string tool = (testing_support::BuildDir() / "tests/tools/tally_tool/tally_tool").string();
  const std::vector<std::string> args = {tool, "--key", kKey, "--db", config_.db_path, "--uninit-ms", "0"};
  ASSERT_EQ(testing_support::RunProgram(args), 0);  // makes the store
  // A row left in flight by a process that has ended. Its last upload
  // failed just now, many times: no process loads it for a minute, so the
  // first process's own uploads cannot change its mark under the test.
  Sqlite(DbFile(), "INSERT INTO tally_events (event_code, priority, report_count, event_time, event_content, "
                   "last_upload_failed_time, running) VALUES ('left', 0, 10, 1, '{}', strftime('%s','now'), 1)");

  // The first process of the key makes it due again and holds the mutex.
  fs::path out = sysroot_.path() / "holder.out";
  // The holder, started with --hold, keeps running as the first process of the key; its Init
  // clears the left row's running mark. The loop polls for up to 20 s until that shows.
  std::vector<std::string> hold = args;
  hold.push_back("--hold");
  testing_support::ChildProcess holder(hold, out.string());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Sqlite(DbFile(), "SELECT running FROM tally_events") != "0\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM tally_events"), "0\n");

  // A later process of the key, while the first runs, keeps the marks.
  Sqlite(DbFile(), "UPDATE tally_events SET running=1");
  RequestStorage second([this] { return now_.load(); });
  ASSERT_TRUE(second.Init(config_.db_path, config_));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM tally_events"), "1\n");
  // Due by its time now, it is still in flight: not handed out.
  Sqlite(DbFile(), "UPDATE tally_events SET last_upload_failed_time=0");
  EXPECT_TRUE(LoadedNames(second).empty());
}

// The mutex file's byte stays locked past Init's wait, so this Init must leave the other process's
// row marked in flight. Init's result is not checked; only the mark counts.
TEST_F(RequestStorageTest, StoreWhoseMutexStaysLockedKeepsTheRowsInFlight) {
  sysroot_.WriteJson("settings.json", {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
  const std::string tool = (testing_support::BuildDir() / "tests/tools/tally_tool/tally_tool").string();
  ASSERT_EQ(testing_support::RunProgram({tool, "--key", kKey, "--db", config_.db_path, "--uninit-ms", "0"}), 0);
  Sqlite(DbFile(), "INSERT INTO tally_events (event_code, priority, report_count, event_time, event_content, "
                   "last_upload_failed_time, running) VALUES ('theirs', 0, 0, 1, '{}', 0, 1)");
  // Another process keeps the mutex's open byte locked past the wait: it
  // may be the first process of the key, uploading those rows.
  testing_support::HeldFileLock held(sysroot_.path() / "objects/mutex/local/TTallyClient_AAAABBBBCCCCDDDD", 1, 1);
  ASSERT_TRUE(held.held());
  RequestStorage later([this] { return now_.load(); });
  later.Init(config_.db_path, config_);
  EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM tally_events"), "1\n");
}

// UpdateRequest stamps now_ as last_upload_failed_time, keeps the row in flight and rewrites the
// content, so its report_count matches. UpdateFailedRequest stores the new count and clears the
// mark. A second delete finds no row and returns false.
TEST_F(RequestStorageTest, UpdatesKeepOrEndFlightAndStampTheFailure) {
  auto store = Open();
  auto r = Request("r");
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(*r, true, &id));
  r->id = id;
  r->report_count = 1;
  r->params["report_count"] = "1";
  now_ = kT0 + 7;
  ASSERT_TRUE(store->UpdateRequest(*r));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT report_count, last_upload_failed_time, running, "
                             "json_extract(event_content, '$.report_count') FROM tally_events"),
            std::to_string(1) + "|" + std::to_string(kT0 + 7) + "|1|1\n");
  r->report_count = 3;
  ASSERT_TRUE(store->UpdateFailedRequest(*r));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT report_count, running FROM tally_events"), "3|0\n");
  EXPECT_TRUE(store->DeleteRequest(id));
  EXPECT_FALSE(store->DeleteRequest(id));
}

// The 0xFF byte is not valid UTF-8 and is stored as U+FFFD (bytes EF BF BD); the row still loads.
TEST_F(RequestStorageTest, TextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  auto store = Open();
  auto r = Request("bad_text");
  r->params["v"] = std::string("a\xff") + "b";
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(*r, false, &id));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT json_extract(event_content, '$.v') FROM tally_events"), "a\xEF\xBF\xBD" "b\n");
  ASSERT_EQ(store->LoadPendingRequests().size(), 1u);
}

// A default-constructed store whose folder cannot hold the file fails Init. Afterwards loads give
// nothing and records fail without touching the out id: 5 stays 5.
TEST_F(RequestStorageTest, StoreThatCannotBeOpenedFailsInit) {
  RequestStorage store;
  config_.db_path = "/proc/velmars-no-such-folder";
  EXPECT_FALSE(store.Init(config_.db_path, config_));
  EXPECT_TRUE(store.LoadPendingRequests().empty());
  int64_t id = 5;
  EXPECT_FALSE(store.RecordRequest(*Request("x"), true, &id));
  EXPECT_EQ(id, 5);
}

}  // namespace
