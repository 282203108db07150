/*
 * Tests when and on which thread velmars_report::Reporter hands events to the tally SDK. The
 * fixture installs request hooks whose pack records each event name with its thread in Arrivals,
 * and whose uploader always succeeds, so nothing goes over the network. Before Init, Report
 * delivers synchronously on the caller's thread. After Init, events reported before the first
 * delivery completes queue on one worker in order, and later events are delivered directly.
 * Resetting TakePool() drains the queue before it returns. Because Reporter is a singleton,
 * TearDown drains the pool, stops TransportMgr and removes the hooks so that the next test starts
 * clean.
 */
#include "telemetry/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "report/tally_client.h"
#include "report/tally_request.h"
#include "report/transport_mgr.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;
using velmars_report::Reporter;

// Where and in which order events reach the SDK: the SDK encodes each event
// on the thread that hands it over.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::thread::id>> events;
  // Delays only the first event to arrive, which holds up the worker so that later reports pile up
  // behind it.
  std::chrono::milliseconds first_delay{0};

  // The delay is read under the lock, but the sleep happens outside it so that Snapshot and
  // WaitFor are not blocked for the whole delay.
  void Add(const std::string& name) {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (events.empty()) delay = first_delay;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(name, std::this_thread::get_id());
    changed.notify_all();
  }
  // Gives up after 10 s and returns false instead of hanging the test.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  std::vector<std::pair<std::string, std::thread::id>> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

class NullUploader : public TallyUploader {
 public:
  bool Upload(const std::string&, int, const std::string&, std::string&) override { return true; }
};

class ReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    // Records the arrival on the thread doing the packing, and uses the event name as the body.
    hooks_.pack = [this](const std::string& name, const ParamMap&, std::string& body) {
      arrivals_.Add(name);
      body = name;
      return true;
    };
    hooks_.make_uploader = [] { return std::make_shared<NullUploader>(); };
    SetTallyRequestHooksForTesting(&hooks_);
    config_.app_key = "AAAABBBBCCCCDDDD";
    config_.use_storage = false;
  }
  void TearDown() override {
    Reporter::GetInstance().TakePool().reset();
    TransportMgr::Instance().Stop();
    SetTallyRequestHooksForTesting(nullptr);
  }

  testing_support::TestSysroot sysroot_;
  TallyRequestHooks hooks_;
  TallyConfig config_;
  Arrivals arrivals_;
};

// Nothing is initialised, yet the event arrives before Report returns, on the caller's thread. It
// is also kept in RecentEvents together with its parameters.
TEST_F(ReporterTest, ReportBeforeInitIsDeliveredOnTheCallersThread) {
  Reporter::GetInstance().Report("early", {{"k", "v"}});
  auto got = arrivals_.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "early");
  EXPECT_EQ(got[0].second, std::this_thread::get_id());
  auto recent = Reporter::GetInstance().RecentEvents();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().name, "early");
  EXPECT_EQ(recent.back().params, (ParamMap{{"k", "v"}}));
}

// The worker takes "first" and sleeps 300 ms, so "second" and "third" queue behind it and arrive
// in order on the same non-caller thread. After that, "direct" goes through on the caller. The
// static parameters given to Init become TallyClient's common parameters.
TEST_F(ReporterTest, EventsBeforeTheFirstDeliveryQueueInOrderThenDeliveryIsDirect) {
  Reporter& reporter = Reporter::GetInstance();
  reporter.Init(config_, {{"static", "s"}}, {});
  arrivals_.first_delay = 300ms;  // the worker is still busy with the first
  for (const char* name : {"first", "second", "third"}) reporter.Report(name, {});
  ASSERT_TRUE(arrivals_.WaitFor(3));
  auto got = arrivals_.Snapshot();
  EXPECT_EQ(got[0].first, "first");
  EXPECT_EQ(got[1].first, "second");
  EXPECT_EQ(got[2].first, "third");
  for (const auto& [name, thread] : got) EXPECT_NE(thread, std::this_thread::get_id()) << name;
  EXPECT_EQ(got[1].second, got[0].second);
  EXPECT_EQ(got[2].second, got[0].second);

  reporter.Report("direct", {});
  got = arrivals_.Snapshot();  // delivered before Report returned
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].first, "direct");
  EXPECT_EQ(got[3].second, std::this_thread::get_id());
  EXPECT_EQ(TallyClient::common_params().at("static"), "s");
}

// All five queued events are delivered in order before the reset returns. After shutdown, Report
// delivers on the caller's thread.
TEST_F(ReporterTest, ShutdownDeliversWhatIsQueuedAndLaterEventsGoDirect) {
  Reporter& reporter = Reporter::GetInstance();
  reporter.Init(config_, {}, {});
  arrivals_.first_delay = 300ms;
  for (int i = 0; i < 5; ++i) reporter.Report("queued" + std::to_string(i), {});
  reporter.TakePool().reset();  // returns once the queue is drained
  auto got = arrivals_.Snapshot();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].first, "queued" + std::to_string(i));
  reporter.Report("after", {});
  got = arrivals_.Snapshot();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5].second, std::this_thread::get_id());
}

// The second Init waits for "a" and "b" to be delivered. Because a delivery has already happened,
// "c" goes directly on the caller's thread instead of being queued again.
TEST_F(ReporterTest, SecondInitDrainsTheFirstQueueAndKeepsDirectMode) {
  Reporter& reporter = Reporter::GetInstance();
  reporter.Init(config_, {}, {});
  arrivals_.first_delay = 300ms;
  reporter.Report("a", {});
  reporter.Report("b", {});
  reporter.Init(config_, {}, {});  // drains and joins the first queue
  EXPECT_EQ(arrivals_.Snapshot().size(), 2u);
  reporter.Report("c", {});  // the first delivery already happened: direct
  auto got = arrivals_.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].second, std::this_thread::get_id());
}

// Four threads each report 50 events while the pool is being torn down. Whether an event is queued
// or delivered directly, all 4 × 50 = 200 must arrive.
TEST_F(ReporterTest, ReportsFromManyThreadsDuringShutdownAreAllDelivered) {
  Reporter& reporter = Reporter::GetInstance();
  reporter.Init(config_, {}, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reporter, t] {
      for (int i = 0; i < 50; ++i) reporter.Report("t" + std::to_string(t), {});
    });
  }
  reporter.TakePool().reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(arrivals_.Snapshot().size(), 200u);
}

}  // namespace
