/*
 * Tests WorkerPool on Linux. Start(n) caps how many pushed tasks run at once and changes nothing
 * on a started pool. One worker runs tasks in arrival order. Stop drops queued tasks and waits for
 * running ones, and a bounded Stop gives up after its limit. Push refuses work after Stop and when
 * max_queued tasks already wait. Tests that hold tasks open use Board as gate and counter, and
 * tell worker threads apart by kernel thread id, checked against /proc/self/task. The
 * parameterised tests run once with default options and once with workers started on demand.
 */
#include "foundation/worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bounds for things that happen at once: generous for a loaded machine.
constexpr auto kSoon = 10s;

// A flag tasks wait on, and a counter the test waits on.
class Board {
 public:
  // Open is one-way and never closes again; notify_all wakes every task blocked in WaitOpen at
  // once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes a WaitOpen that comes after Open return at once, and it sleeps again on
    // spurious wakeups.
    cv_.wait(lock, [&] { return open_; });
  }
  // A tid of 0 counts without recording a thread, for callers that only need the number.
  void Count(pid_t tid = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (tid) tids_.insert(tid);
    cv_.notify_all();
  }
  // Returns false when count_ has not reached n within limit, so a broken pool fails the test
  // instead of hanging it.
  bool WaitCount(int n, std::chrono::milliseconds limit = kSoon) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Returns a copy, taken under the lock, so callers can inspect it while workers keep counting.
  std::set<pid_t> tids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int count_ = 0;
  std::set<pid_t> tids_;
};

// The kernel thread id, which also names the thread's entry under /proc/self/task, so it can be
// checked after the thread has ended.
pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool ThreadAlive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

size_t ThreadCount() {
  size_t n = 0;
  // Each entry of /proc/self/task is one live thread of this process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = kSoon) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms and returns false once the deadline has passed with pred still false.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

WorkerPool::Options OnDemand(size_t max_queued, std::chrono::milliseconds idle_exit) {
  WorkerPool::Options options;
  options.max_queued = max_queued;
  options.idle_exit = idle_exit;
  // A no-op handler. With on_exception set, a throwing task is handed over and its worker goes on,
  // whereas the default options end the process.
  options.on_exception = [](const char*) {};
  return options;
}

// Both kinds of pool: workers started at once and staying, and workers
// started with the work and leaving when idle.
class WorkerPoolKinds : public testing::TestWithParam<bool> {
 protected:
  // true gives on-demand workers, at most 1000 queued tasks and exit after 10 s idle; false gives
  // the default options.
  WorkerPool::Options Options() { return GetParam() ? OnDemand(1000, 10s) : WorkerPool::Options{}; }
};

INSTANTIATE_TEST_SUITE_P(Pools, WorkerPoolKinds, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnDemand" : "Fixed");
                         });

// Four tasks block on gate with three workers. Three start on three distinct threads other than
// the test thread, and the fourth waits. Once gate opens, the fourth reuses one of those three
// threads.
TEST_P(WorkerPoolKinds, RunsUpToCountTasksAtOnceOnTheirOwnThreads) {
  WorkerPool pool(Options());
  pool.Start(3);
  Board gate, started, finished;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Push([&] {
      started.Count(Tid());
      gate.WaitOpen();
      finished.Count();
    }));
  }
  ASSERT_TRUE(started.WaitCount(3));
  // Gives a fourth task that starts wrongly time to show up in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.count(), 3);  // the fourth waits for a free worker
  EXPECT_EQ(started.tids().size(), 3u);
  EXPECT_EQ(started.tids().count(Tid()), 0u);
  gate.Open();
  EXPECT_TRUE(finished.WaitCount(4));
  EXPECT_EQ(started.tids().size(), 3u);  // the fourth ran on one of the three
}

// Tasks pushed before Start wait; Start(1) then runs all 50 in push order on one worker.
TEST_P(WorkerPoolKinds, OneWorkerTakesTasksInArrivalOrder) {
  WorkerPool pool(Options());
  std::mutex mutex;
  std::vector<int> order;
  Board done;
  for (int i = 0; i < 50; ++i) {
    pool.Push([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      done.Count();
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.count(), 0);  // queued before Start: nothing runs yet
  pool.Start(1);
  ASSERT_TRUE(done.WaitCount(50));
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// The first task sleeps 300 ms, so Stop returns only after it has finished, while the five tasks
// queued behind it are discarded. A stopped pool refuses work until it is started again.
TEST_P(WorkerPoolKinds, StopDropsQueuedTasksAndWaitsForRunningOnes) {
  WorkerPool pool(Options());
  pool.Start(1);
  Board started, finished;
  std::atomic<int> queued_ran{0};
  pool.Push([&] {
    started.Count();
    std::this_thread::sleep_for(300ms);
    finished.Count();
  });
  for (int i = 0; i < 5; ++i) pool.Push([&] { ++queued_ran; });
  ASSERT_TRUE(started.WaitCount(1));
  pool.Stop();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(pool.Push([&] { ++queued_ran; }));
  // Started again, the pool runs new work but not what Stop dropped.
  pool.Start(1);
  Board after;
  EXPECT_TRUE(pool.Push([&] { after.Count(); }));
  EXPECT_TRUE(after.WaitCount(1));
  EXPECT_EQ(queued_ran.load(), 0);
}

// Stop on a pool that was never started leaves the pushed task queued, and Start then runs it.
TEST_P(WorkerPoolKinds, StopBeforeStartKeepsTheQueue) {
  WorkerPool pool(Options());
  Board done;
  pool.Push([&] { done.Count(); });
  pool.Stop();
  pool.Start(1);
  EXPECT_TRUE(done.WaitCount(1));
}

// The pool goes out of scope while its task still sleeps; finished being true afterwards shows
// that the destructor waited.
TEST_P(WorkerPoolKinds, DestroyingThePoolWaitsForTheRunningTask) {
  std::atomic<bool> finished{false};
  Board started;
  {
    WorkerPool pool(Options());
    pool.Start(1);
    pool.Push([&] {
      started.Count();
      std::this_thread::sleep_for(300ms);
      finished = true;
    });
    ASSERT_TRUE(started.WaitCount(1));
  }
  EXPECT_TRUE(finished.load());
}

TEST_P(WorkerPoolKinds, WorkersHaveAnAlternateSignalStack) {
  WorkerPool pool(Options());
  pool.Start(1);
  std::atomic<int> flags{-1};
  Board done;
  pool.Push([&] {
    stack_t current{};
    // sigaltstack with a null new stack only reads the current one. flags keeps -1 if the call
    // fails, and a clear SS_DISABLE bit means the worker has an alternate stack installed.
    if (::sigaltstack(nullptr, &current) == 0) flags = current.ss_flags;
    done.Count();
  });
  ASSERT_TRUE(done.WaitCount(1));
  ASSERT_NE(flags.load(), -1);
  EXPECT_EQ(flags.load() & SS_DISABLE, 0);
}

// Start(4) on a pool started with 1 changes nothing: of two blocking tasks, only one runs until
// gate opens.
TEST(WorkerPoolTest, StartingAStartedPoolAddsNoWorkers) {
  WorkerPool pool;
  pool.Start(1);
  pool.Start(4);
  Board gate, started;
  for (int i = 0; i < 2; ++i) {
    pool.Push([&] {
      started.Count();
      gate.WaitOpen();
    });
  }
  ASSERT_TRUE(started.WaitCount(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.count(), 1);
  gate.Open();
  EXPECT_TRUE(started.WaitCount(2));
}

TEST(WorkerPoolTest, AnUncaughtTaskExceptionEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the dying child. The 10 s sleep keeps the
  // child alive until the worker's exception ends it, and the child's stderr must contain the
  // exception text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WorkerPool pool;
        pool.Start(1);
        pool.Push([] { throw std::runtime_error("task failed"); });
        std::this_thread::sleep_for(10s);
      },
      "task failed");
}

TEST(WorkerPoolTest, CaughtExceptionsAreHandedOverAndTheWorkerGoesOn) {
  std::mutex mutex;
  std::vector<std::string> seen;
  WorkerPool::Options options;
  // what is null for an exception that is not a std::exception, such as the thrown int, and is
  // stored as "<unknown>".
  options.on_exception = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what ? what : "<unknown>");
  };
  WorkerPool pool(options);
  pool.Start(1);
  Board done;
  pool.Push([] { throw std::runtime_error("boom"); });
  pool.Push([] { throw 7; });
  // This third task running shows that the single worker survived both throws; seen shows they
  // were handed over in push order.
  pool.Push([&] { done.Count(Tid()); });
  ASSERT_TRUE(done.WaitCount(1));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"boom", "<unknown>"}));
}

// One task holds the only worker, so a max_queued of 3 lets three more wait and the fourth Push
// fails. Once they drain, Push succeeds again.
TEST(WorkerPoolTest, AFullQueueRefusesTasks) {
  WorkerPool pool(OnDemand(3, 10s));
  pool.Start(1);
  Board gate, started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Push([&] {
    started.Count();
    gate.WaitOpen();
  }));
  ASSERT_TRUE(started.WaitCount(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Push([&] { ++ran; })) << i;
  EXPECT_FALSE(pool.Push([&] { ++ran; }));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 3; }));
  EXPECT_TRUE(pool.Push([&] { ++ran; }));  // room again
  EXPECT_TRUE(Eventually([&] { return ran.load() == 4; }));
}

TEST(WorkerPoolTest, AFloodRunsOnBoundedThreadsStartedOnDemand) {
  WorkerPool pool(OnDemand(1000, 10s));
  size_t before = ThreadCount();
  pool.Start(8);
  EXPECT_EQ(ThreadCount(), before);  // no task yet, no worker
  std::atomic<int> running{0}, peak{0};
  Board done;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(pool.Push([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another task already stored more. A failed compare_exchange_weak
      // reloads seen, so the loop retries with the fresh value and also retries after a spurious
      // failure.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      done.Count(Tid());
    }));
  }
  ASSERT_TRUE(done.WaitCount(64));
  // A peak above 1 shows that tasks ran in parallel, and never more than the 8 that Start(8)
  // allows. At most 8 distinct threads ran all 64 tasks.
  EXPECT_LE(peak.load(), 8);
  EXPECT_GT(peak.load(), 1);
  EXPECT_LE(done.tids().size(), 8u);
}

TEST(WorkerPoolTest, IdleWorkersLeaveAndNewWorkStartsOneAgain) {
  WorkerPool pool(OnDemand(1000, 200ms));
  pool.Start(2);
  Board first;
  pool.Push([&] { first.Count(Tid()); });
  ASSERT_TRUE(first.WaitCount(1));
  pid_t worker = *first.tids().begin();
  // With idle_exit at 200 ms, the worker thread ends on its own after its one task, so the next
  // Push must start a new one.
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(worker); }));
  Board second;
  ASSERT_TRUE(pool.Push([&] { second.Count(Tid()); }));
  EXPECT_TRUE(second.WaitCount(1));
}

TEST(WorkerPoolTest, BoundedStopWaitsForRunningTasksUpToTheLimit) {
  struct Case {
    std::chrono::milliseconds task, limit;
    bool none_running;
  } cases[] = {
      {300ms, 5000ms, true},  // finishes within the limit: waited for
      {0ms, 0ms, true},       // nothing running
  };
  for (const Case& c : cases) {
    WorkerPool pool(OnDemand(1000, 10s));
    pool.Start(2);
    Board started;
    std::atomic<bool> finished{false};
    std::atomic<int> queued_ran{0};
    // With no task, Stop has nothing to wait for and returns true at once.
    if (c.task > 0ms) {
      pool.Push([&] {
        started.Count();
        std::this_thread::sleep_for(c.task);
        finished = true;
      });
      ASSERT_TRUE(started.WaitCount(1));
    }
    // Stop(limit) returns true when no task is still running as it returns.
    EXPECT_EQ(pool.Stop(c.limit), c.none_running) << c.task.count();
    EXPECT_EQ(finished.load(), c.task > 0ms) << c.task.count();
    // After either kind of Stop, Push is refused and nothing runs within the following 50 ms.
    EXPECT_FALSE(pool.Push([&] { ++queued_ran; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queued_ran.load(), 0);
  }
}

TEST(WorkerPoolTest, BoundedStopLeavesAStuckTaskToFinishOnItsOwn) {
  auto pool = std::make_unique<WorkerPool>(OnDemand(1000, 10s));
  pool->Start(1);
  Board release, started, finished;
  std::atomic<int> queued_ran{0};
  pool->Push([&] {
    started.Count(Tid());
    release.WaitOpen();
    finished.Count();
  });
  pool->Push([&] { ++queued_ran; });
  ASSERT_TRUE(started.WaitCount(1));
  auto begin = std::chrono::steady_clock::now();
  // The task is blocked on release, so Stop waits out the full 300 ms and returns false.
  EXPECT_FALSE(pool->Stop(300ms));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kSoon);
  // The pool is destroyed while its worker still runs the task. release then lets the task finish,
  // after which its thread must end.
  pool.reset();  // the stuck worker outlives the pool
  release.Open();
  EXPECT_TRUE(finished.WaitCount(1));
  pid_t stuck = *started.tids().begin();
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(stuck); }));
  // The task queued behind the stuck one was dropped by Stop and never runs.
  EXPECT_EQ(queued_ran.load(), 0);
}

TEST(WorkerPoolTest, AWorkerLeftBusyByABoundedStopDoesNotServeALaterStart) {
  WorkerPool pool(OnDemand(1000, 60s));
  pool.Start(1);
  Board release, started;
  pool.Push([&] {
    started.Count(Tid());
    release.WaitOpen();
  });
  ASSERT_TRUE(started.WaitCount(1));
  // Stop(0ms) returns false at once. The following Start(1) must start a fresh worker instead of
  // counting the one still blocked.
  EXPECT_FALSE(pool.Stop(0ms));
  pool.Start(1);
  release.Open();
  pid_t stuck = *started.tids().begin();
  // Once released, the stuck worker ends instead of taking work from the restarted pool.
  ASSERT_TRUE(Eventually([&] { return !ThreadAlive(stuck); }));
  // One worker again: of two blocking tasks only one runs at a time.
  Board gate, again;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Push([&] {
      again.Count(Tid());
      gate.WaitOpen();
    }));
  }
  ASSERT_TRUE(again.WaitCount(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(again.count(), 1);
  gate.Open();
  EXPECT_TRUE(again.WaitCount(2));
}

}  // namespace
