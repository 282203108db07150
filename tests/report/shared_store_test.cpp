// Two programs with the same analytics app key share one request store.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/analytics_service_fixture.h"
#include "support/child_process.h"
#include "support/installer_program.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AnalyticsService;
using testing_support::TestSysroot;

const char kStoreKey[] = "AAAABBBBCCCCDDDD";

std::string Tool() { return (testing_support::BuildDir() / "tests/tools/tally_tool/tally_tool").string(); }

TEST(SharedStoreTest, TwoProcessesOfOneKeyLoseNoEvent) {
  TestSysroot sysroot;
  AnalyticsService service(&sysroot);
  // The service refuses the first requests, so rows of both processes go
  // back to the shared store and are picked up again by one of them.
  std::vector<nlohmann::json> replies(12, AnalyticsService::Verdict(-1));
  replies.push_back(AnalyticsService::Verdict(0));
  service.SetReplies(replies);
  fs::create_directories(sysroot.Host("C:\\db"));

  auto run = [&](const std::string& tag) {
    return testing_support::RunProgram(
        {Tool(), "--key", kStoreKey, "--db", "C:\\db", "--events", "20", "--tag", tag, "--wait-ms", "12000",
         "--uninit-ms", "3000"});
  };
  int a = -1, b = -1;
  std::thread first([&] { a = run("a"); });
  std::thread second([&] { b = run("b"); });
  first.join();
  second.join();
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 0);

  std::set<std::string> delivered;
  for (const auto& r : service.Requests()) {
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto& p = r["request"]["events"][0]["params"];
    if (r["reply_mode"] == "verdict" && r.value("verdict", 0) == -1) continue;
    delivered.insert(p["tag"].get<std::string>() + p["n"].get<std::string>());
  }
  std::string rows = testing_support::Sqlite(sysroot.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"),
                                             "SELECT json_extract(event_content,'$.tag') || "
                                             "json_extract(event_content,'$.n') FROM tally_events");
  std::set<std::string> all = delivered;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) all.insert(line);
  EXPECT_EQ(all.size(), 40u) << "delivered " << delivered.size() << ", still stored:\n" << rows;
}

// How often each event ("<tag><n>") arrived; every request must decode.
std::map<std::string, int> Arrivals(const AnalyticsService& service) {
  std::map<std::string, int> arrivals;
  for (const auto& r : service.Requests()) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto& p = r["request"]["events"][0]["params"];
    ++arrivals[p.value("tag", "") + p.value("n", "")];
  }
  return arrivals;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The first process of a key ends while the second still has rows in
// flight; a third must not take itself for the first and hand those rows
// out again.
TEST(SharedStoreTest, ThirdProcessLeavesTheSecondsRowsInFlightAfterTheFirstEnded) {
  TestSysroot sysroot;
  AnalyticsService service(&sysroot);
  // Each upload takes a second, so the second process's rows stay in
  // flight for several seconds; the reply is empty, which delivers.
  service.SetReply(AnalyticsService::Silent(1));
  fs::create_directories(sysroot.Host("C:\\db"));
  fs::path db = sysroot.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db");
  auto tool = [&](const std::string& tag, int events, int wait_ms, const fs::path& log) {
    std::vector<std::string> argv = {Tool(), "--key", kStoreKey, "--db", "C:\\db", "--events", std::to_string(events),
                                     "--tag", tag, "--uninit-ms", "3000"};
    if (wait_ms < 0) {
      argv.push_back("--hold");
    } else {
      argv.insert(argv.end(), {"--wait-ms", std::to_string(wait_ms)});
    }
    return std::make_unique<testing_support::ChildProcess>(argv, log.string());
  };
  auto reported = [](const fs::path& log) {
    return testing_support::WaitUntil([&] { return ReadFile(log).find("reported=") != std::string::npos; }, 30s);
  };

  fs::path log_a = sysroot.path() / "a.log", log_b = sysroot.path() / "b.log", log_c = sysroot.path() / "c.log";
  auto first = tool("a", 0, -1, log_a);
  ASSERT_TRUE(reported(log_a));
  auto second = tool("b", 40, 25000, log_b);
  ASSERT_TRUE(reported(log_b));
  // The second's events are all stored or have reached the service, and
  // many rows are still in flight: on a busy machine some may have been
  // delivered while the last were stored.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        const int in_flight =
            std::atoi(testing_support::Sqlite(db, "SELECT count(*) FROM tally_events WHERE running = 1").c_str());
        int arrived = 0;
        for (const auto& r : service.Requests()) {
          arrived += r["request"]["events"][0]["params"].value("tag", "") == "b";
        }
        return in_flight >= 10 && in_flight + arrived >= 40;
      },
      20s));
  first->Signal(SIGKILL, 10s);

  auto third = tool("c", 5, 12000, log_c);
  EXPECT_EQ(third->Wait(60s), 0) << ReadFile(log_c);
  EXPECT_EQ(second->Wait(60s), 0) << ReadFile(log_b);

  std::map<std::string, int> arrivals = Arrivals(service);
  EXPECT_EQ(arrivals.size(), 45u);
  for (const auto& [event, count] : arrivals) EXPECT_EQ(count, 1) << event;
  EXPECT_EQ(testing_support::Sqlite(db, "SELECT count(*) FROM tally_events"), "0\n");
}

// A service that answers every upload after 2 s, within the uploader's
// receive time-out: the first run stops while uploads are running and
// others wait; the second run of the key delivers the rest. Every event
// arrives, and none twice.
TEST(SharedStoreTest, SlowServiceGetsEveryEventOnceOverTwoRuns) {
  TestSysroot sysroot;
  AnalyticsService service(&sysroot);
  service.SetReply(AnalyticsService::Delayed(2.0));
  fs::create_directories(sysroot.Host("C:\\db"));
  fs::path db = sysroot.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db");
  auto args = [&](const std::string& tag, int events) {
    return std::vector<std::string>{Tool(), "--key", kStoreKey, "--db", "C:\\db", "--events", std::to_string(events),
                                    "--tag", tag, "--uninit-ms", "1000"};
  };
  // Stopped after 1.5 s: the wait ends while the first uploads still run.
  std::vector<std::string> first = args("a", 10);
  first.insert(first.end(), {"--wait-ms", "1500"});
  ASSERT_EQ(testing_support::RunProgram(first), 0);
  EXPECT_EQ(testing_support::Sqlite(db, "SELECT count(*) FROM tally_events WHERE running = 1"), "0\n");

  // The second run's reload takes the first run's rows after 5 s. With the
  // store empty it has nothing in flight, and is ended then.
  std::vector<std::string> second = args("b", 2);
  second.push_back("--hold");
  testing_support::ChildProcess next(second, (sysroot.path() / "second.log").string());
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        return Arrivals(service).size() == 12 &&
               testing_support::Sqlite(db, "SELECT count(*) FROM tally_events") == "0\n";
      },
      90s));
  next.Signal(SIGKILL, 10s);
  std::map<std::string, int> arrivals = Arrivals(service);
  EXPECT_EQ(arrivals.size(), 12u);
  for (const auto& [event, count] : arrivals) EXPECT_EQ(count, 1) << event;
}

}  // namespace
