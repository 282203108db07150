/*
 * Tests TransportMgr's worker limit, retries, storage and stop with every upload routed to an
 * in-process FakeService. The fixture's hooks make each body "name#report_count" and treat the
 * reply "refuse" as verdict -1. The manager's clocks read two atomics the tests move forward by
 * hand, so store reloads and failure times can be predicted. Results are read back from the
 * manager's SQLite store under the sysroot as "event_code|report_count|running" rows. FakeService
 * can hold uploads until released, so tests can count concurrent workers and stop the manager
 * while uploads are still in flight.
 */
#include "report/transport_mgr.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crash_signals.h"
#include "report/request_storage.h"
#include "report/tally_request.h"
#include "support/installer_program.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Sqlite;
using testing_support::TestSysroot;

// An uploader whose answers and pace the test decides.
struct FakeService {
  // Guards every field below; tests that touch fields directly take it too.
  std::mutex mutex;
  // Notified whenever an upload starts or ends or the blocking changes.
  std::condition_variable changed;
  std::vector<std::string> bodies;  // every upload, in order
  // Uploads currently inside Upload; max_active keeps the highest value seen.
  int active = 0;
  int max_active = 0;
  // While true, each upload waits for a release or for Unblock.
  bool blocked = false;
  int releases = 0;  // uploads let through while blocked
  bool result = true;
  std::string reply;

  // Records the body first, so a blocked upload is already counted in bodies.
  bool Upload(const std::string& body, std::string& out) {
    std::unique_lock<std::mutex> lock(mutex);
    bodies.push_back(body);
    ++active;
    max_active = std::max(max_active, active);
    changed.notify_all();
    // A waiting upload uses up one release only if blocked is still set; after Unblock none are
    // consumed.
    changed.wait(lock, [&] { return !blocked || releases > 0; });
    if (blocked) --releases;
    --active;
    out = reply;
    changed.notify_all();
    return result;
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds wait = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, wait, pred);
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    releases += n;
    changed.notify_all();
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex);
    blocked = false;
    changed.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return bodies.size();
  }
};

class FakeUploader : public TallyUploader {
 public:
  explicit FakeUploader(FakeService* service) : service_(service) {}
  // Host and port are ignored; every call goes to the shared service.
  bool Upload(const std::string&, int, const std::string& body, std::string& reply) override {
    return service_->Upload(body, reply);
  }

 private:
  FakeService* service_;
};

class TransportMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each call gives a new FakeUploader, all sharing service_.
    hooks_.make_uploader = [this] { return std::make_shared<FakeUploader>(&service_); };
    // The body names the event and the attempts it carries.
    hooks_.pack = [](const std::string& name, const ParamMap& params, std::string& body) {
      auto it = params.find("report_count");
      // E.g. event "e0" with report_count "0" gives "e0#0"; without the param it gives "e0#".
      body = name + "#" + (it == params.end() ? "" : it->second);
      return true;
    };
    hooks_.verdict = [](const std::string& reply) -> std::optional<int32_t> {
      // Any other reply has no verdict, which counts as delivered when the upload succeeds.
      if (reply == "refuse") return -1;
      return std::nullopt;
    };
    SetTallyRequestHooksForTesting(&hooks_);
    config_.app_key = "AAAABBBBCCCCDDDD";
    config_.db_path = "C:\\db";
    fs::create_directories(sysroot_.Host("C:\\db"));
  }
  void TearDown() override { SetTallyRequestHooksForTesting(nullptr); }

  std::unique_ptr<TransportMgr> Make(unsigned workers = 4) {
    TransportMgr::Options options;
    options.worker_count = workers;
    // steady_ counts milliseconds, so adding 5000 moves the manager's clock five seconds.
    options.steady_now = [this] { return std::chrono::steady_clock::time_point(steady_.load() * 1ms); };
    options.wall_seconds = [this] { return wall_.load(); };
    return std::make_unique<TransportMgr>(options);
  }

  std::shared_ptr<TallyRequest> Request(const std::string& name) {
    return MakeTallyRequest(name, {{"event_code", name}, {"report_count", "0"}});
  }

  fs::path DbFile() { return sysroot_.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"); }
  std::string Rows() { return Sqlite(DbFile(), "SELECT event_code, report_count, running FROM tally_events ORDER BY id"); }
  // Polls every 20 ms and gives up after 10 s.
  bool WaitForRows(const std::string& rows) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Rows() != rows) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TestSysroot sysroot_;
  FakeService service_;
  TallyRequestHooks hooks_;
  TallyConfig config_;
  // Fake clocks, in milliseconds and seconds; tests only move them forward.
  std::atomic<int64_t> steady_{1'000'000};
  std::atomic<int64_t> wall_{1'800'000'000};
};

TEST(WorkerCountTest, HardwareThreadsClampedToTwoToFour) {
  struct Case {
    unsigned hardware, workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 4}};
  for (const Case& c : cases) EXPECT_EQ(WorkerCountFor(c.hardware), c.workers) << c.hardware;
}

TEST_F(TransportMgrTest, FiveReportsWithFourWorkersStartFourThenTheFifthWhenOneLeaves) {
  // All five are queued before Start; four block in the service, and the fifth must not start
  // until one ends.
  service_.blocked = true;
  auto mgr = Make(4);
  for (int i = 0; i < 5; ++i) mgr->AddNewRequest(Request("e" + std::to_string(i)));
  mgr->Start(config_);
  ASSERT_TRUE(service_.WaitFor([&] { return service_.active == 4; }));
  EXPECT_FALSE(service_.WaitFor([&] { return service_.bodies.size() > 4; }, 700ms));
  service_.Release(1);
  ASSERT_TRUE(service_.WaitFor([&] { return service_.bodies.size() == 5; }));
  EXPECT_EQ(service_.max_active, 4);
  service_.Unblock();
  ASSERT_TRUE(WaitForRows(""));  // every delivered row is deleted
  mgr->Stop();
}

TEST_F(TransportMgrTest, RefusedRequestIsTriedThreeTimesThenGoesBackToTheStore) {
  service_.reply = "refuse";
  auto mgr = Make(2);
  mgr->Start(config_);
  mgr->AddNewRequest(Request("refused"));
  // Bodies carry counts 0, 1 and 2; after the third refusal the row holds 3 attempts, freed, and
  // the failure time is the fake wall clock.
  ASSERT_TRUE(WaitForRows("refused|3|0\n"));
  EXPECT_FALSE(service_.WaitFor([&] { return service_.bodies.size() > 3; }, 700ms));
  EXPECT_EQ(service_.bodies, (std::vector<std::string>{"refused#0", "refused#1", "refused#2"}));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT last_upload_failed_time, json_extract(event_content, '$.report_count') "
                             "FROM tally_events"),
            "1800000000|3\n");
  mgr->Stop();
}

// A stored request that already has five attempts is loaded, tried once, counted up to six and
// freed without another try.
TEST_F(TransportMgrTest, LoadedRequestWithFiveAttemptsThatFailsGoesStraightBack) {
  {
    RequestStorage store([this] { return wall_.load(); });
    ASSERT_TRUE(store.Init(config_.db_path, config_));
    auto r = Request("old");
    r->report_count = 5;
    r->params["report_count"] = "5";
    int64_t id = 0;
    ASSERT_TRUE(store.RecordRequest(*r, false, &id));
  }
  service_.result = false;
  auto mgr = Make(2);
  mgr->Start(config_);
  std::this_thread::sleep_for(400ms);  // the first pass only sets the reload clock
  // The earlier sleep lets the first pass set the reload clock; moving it five seconds triggers
  // the load.
  steady_ += 5000;                     // five seconds later the store is consulted
  ASSERT_TRUE(service_.WaitFor([&] { return service_.bodies.size() == 1; }));
  ASSERT_TRUE(WaitForRows("old|6|0\n"));
  EXPECT_EQ(service_.bodies, std::vector<std::string>{"old#5"});
  EXPECT_FALSE(service_.WaitFor([&] { return service_.bodies.size() > 1; }, 700ms));
  mgr->Stop();
}

// Stop returns long before uninit_wait_ms, a second Stop does nothing, and a request added
// afterwards is neither uploaded nor stored.
TEST_F(TransportMgrTest, StopWithNothingInFlightIsQuickAndFinal) {
  config_.uninit_wait_ms = 10000;
  auto mgr = Make(2);
  mgr->Start(config_);
  mgr->AddNewRequest(Request("delivered"));
  ASSERT_TRUE(service_.WaitFor([&] { return service_.bodies.size() == 1; }));
  ASSERT_TRUE(WaitForRows(""));
  auto begin = std::chrono::steady_clock::now();
  mgr->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms);  // not the whole uninit wait
  EXPECT_FALSE(mgr->running());
  EXPECT_TRUE(mgr->stopped());
  mgr->Stop();  // does nothing
  mgr->AddNewRequest(Request("after_stop"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(service_.Count(), 1u);
  EXPECT_EQ(Rows(), "");
}

// Uploads still running when the stop's wait ends: their outcomes reach
// the store once they end (delivered rows deleted, failed ones freed with
// the attempt counted and not retried); the two never tried wait for any
// process of the key.
TEST_F(TransportMgrTest, StopWaitsForTheDrainThenStoresTheOutcomesOfTheUploadsStillRunning) {
  struct Case {
    bool delivered;
    const char* rows;
  } cases[] = {
      {true, "e4|0|0\ne5|0|0\n"},
      {false, "e0|1|0\ne1|1|0\ne2|1|0\ne3|1|0\ne4|0|0\ne5|0|0\n"},
  };
  // Six queued with four workers: e0 to e3 block in flight, while e4 and e5 are never tried and
  // stay at 0. Delivered, e0 to e3 are deleted; failed, each keeps one counted attempt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivered);
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      service_.bodies.clear();
      service_.blocked = true;
      service_.result = c.delivered;
    }
    config_.uninit_wait_ms = 300;
    auto mgr = Make(4);
    for (int i = 0; i < 6; ++i) mgr->AddNewRequest(Request("e" + std::to_string(i)));
    mgr->Start(config_);
    ASSERT_TRUE(service_.WaitFor([&] { return service_.active == 4; }));
    std::atomic<bool> released{false};
    // Released after 800 ms, past the 300 ms wait, so Stop returning only afterwards shows it
    // waited for the uploads.
    std::thread release([&] {
      std::this_thread::sleep_for(800ms);
      released = true;
      service_.Unblock();
    });
    auto begin = std::chrono::steady_clock::now();
    mgr->Stop();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(released.load());  // past the wait, until the uploads ended
    release.join();
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(service_.Count(), 4u);  // nothing retried after the wait
    // The next case's manager opens the same file, so this one's rows are cleared.
    Sqlite(DbFile(), "DELETE FROM tally_events");
  }
}

TEST_F(TransportMgrTest, ReportsMadeWhileStoppingAreStoredForTheNextRun) {
  service_.blocked = true;
  service_.result = false;  // delivered, the late report would leave the store
  config_.uninit_wait_ms = 200;
  auto mgr = Make(2);
  mgr->Start(config_);
  mgr->AddNewRequest(Request("slow"));
  ASSERT_TRUE(service_.WaitFor([&] { return service_.active == 1; }));
  std::thread stopper([&] { mgr->Stop(); });
  std::this_thread::sleep_for(50ms);
  // Added 50 ms into Stop; its body still goes out as "late#0".
  mgr->AddNewRequest(Request("late"));
  std::this_thread::sleep_for(400ms);
  service_.Unblock();
  stopper.join();
  // Both attempts ended after the wait: counted, freed, not retried.
  EXPECT_EQ(Rows(), "slow|1|0\nlate|1|0\n");
  EXPECT_EQ(service_.bodies, (std::vector<std::string>{"slow#0", "late#0"}));
}

// While another connection holds the write lock, the request's first recording fails and no row
// exists. It still uploads, and when it finally fails it is written with all three attempts
// counted.
TEST_F(TransportMgrTest, RequestWhoseRecordingFailedIsRecordedWhenItFails) {
  service_.blocked = true;
  service_.result = false;
  auto mgr = Make(2);
  mgr->Start(config_);
  {
    // Another writer holds the store past the busy time-out while the
    // request is taken, so its first recording fails.
    SQLite::Database other(DbFile().string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    mgr->AddNewRequest(Request("unrecorded"));
    ASSERT_TRUE(service_.WaitFor([&] { return service_.active == 1; }));
    std::this_thread::sleep_for(1200ms);
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(Rows(), "");
  service_.Unblock();
  ASSERT_TRUE(WaitForRows("unrecorded|3|0\n"));
  mgr->Stop();
}

// Without Start, Stop still waits at least a second before the manager counts as stopped.
TEST_F(TransportMgrTest, StopWithoutStartWaitsTheWholeUninitTime) {
  auto mgr = Make(2);
  auto begin = std::chrono::steady_clock::now();
  mgr->Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1000ms);
  EXPECT_TRUE(mgr->stopped());
}

// With storage off, a failing request gets three attempts and is then gone: the 60 s clock jump
// brings no retry, and no store file is made.
TEST_F(TransportMgrTest, WithoutAStoreRequestsLiveOnlyInMemory) {
  config_.use_storage = false;
  service_.result = false;
  auto mgr = Make(2);
  mgr->Start(config_);
  mgr->AddNewRequest(Request("lost"));
  ASSERT_TRUE(service_.WaitFor([&] { return service_.bodies.size() == 3; }));
  steady_ += 60000;
  EXPECT_FALSE(service_.WaitFor([&] { return service_.bodies.size() > 3; }, 700ms));
  mgr->Stop();
  EXPECT_FALSE(fs::exists(DbFile()));
}

// Kept out of line so the null write happens in its own call; volatile keeps the write from being
// dropped.
[[gnu::noinline]] void CrashByNullWrite(volatile int* p) { *p = 1; }

// An attempt that fails while the process crashes is not tried again: its
// row waits, freed, with the attempt counted. The child is a fork of this
// process; its crash delivery lets the blocked upload fail and writes down
// how many uploads the service saw.
TEST_F(TransportMgrTest, NoRetryStartsDuringACrash) {
  // The fast style forks the child without re-running the test, so it keeps this fixture's
  // sysroot, service and hooks.
  GTEST_FLAG_SET(death_test_style, "fast");
  fs::path seen = sysroot_.path() / "uploads_seen";
  EXPECT_EXIT(
      {
        service_.blocked = true;
        service_.result = false;
        auto* mgr = Make(2).release();  // lives until the process dies
        mgr->Start(config_);
        mgr->AddNewRequest(Request("failing"));
        if (!service_.WaitFor([&] { return service_.active == 1; })) std::_Exit(2);
        platform::crash::Options options;
        options.record_folder = sysroot_.path() / "records";
        options.limit = 8s;
        options.deliver = [&](const platform::crash::CrashFacts&, std::chrono::steady_clock::time_point) {
          // Lets the blocked upload end in failure, then waits for its row to show one counted
          // attempt.
          service_.Release(1);
          testing_support::WaitUntil([&] { return Rows() == "failing|1|0\n"; }, 3s);
          // A retry would go out at once: the main loop runs on completions.
          std::this_thread::sleep_for(500ms);
          std::ofstream(seen) << service_.Count();
          return 0u;
        };
        platform::crash::Install(std::move(options));
        CrashByNullWrite(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::ifstream in(seen);
  std::string count((std::istreambuf_iterator<char>(in)), {});
  // Only the first upload was seen; no retry began during the crash.
  EXPECT_EQ(count, "1");
  EXPECT_EQ(Rows(), "failing|1|0\n");
}

}  // namespace
